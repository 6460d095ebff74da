#include "postgres_store.h"

#include <gtest/gtest.h>
#include <libpq-fe.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "p2p/wire_protocol.h"
#include "support/postgres_server.h"

namespace strumio::tracker {
namespace {

constexpr int64_t kT = 1700000000000;

PeerRecord Peer(int user, uint16_t port) {
  PeerRecord peer;
  peer.userDigest[0] = static_cast<uint8_t>(user);
  peer.userDigest[1] = static_cast<uint8_t>(user >> 8);
  peer.declaredAddress = peer.sourceAddress = 0x0100007F;
  peer.declaredPort = peer.sourcePort = port;
  return peer;
}

Md5Digest Fragment(int i) {
  Md5Digest digest{};
  digest[14] = static_cast<uint8_t>(i >> 8);
  digest[15] = static_cast<uint8_t>(i);
  return digest;
}

std::vector<Md5Digest> Fragments(int first, int count) {
  std::vector<Md5Digest> fragments;
  for (int i = first; i < first + count; ++i) fragments.push_back(Fragment(i));
  return fragments;
}

// One value of a query of the test's own, on a connection of its own.
std::string QueryOne(const std::string& uri, const std::string& sql) {
  PGconn* connection = PQconnectdb(uri.c_str());
  PGresult* result = PQexec(connection, sql.c_str());
  std::string value = PQresultStatus(result) == PGRES_TUPLES_OK && PQntuples(result) == 1
                          ? PQgetvalue(result, 0, 0)
                          : "error: " + std::string(PQerrorMessage(connection));
  PQclear(result);
  PQfinish(connection);
  return value;
}

// Several stores on one database, as several trackers have them.
class PostgresStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const std::string why = test::PostgresServer::Unavailable(); !why.empty()) {
      GTEST_SKIP() << why;
    }
    ASSERT_TRUE(server_.StartWithDatabase(uri_));
  }
  std::unique_ptr<PostgresStore> Open() {
    std::string error;
    std::unique_ptr<PostgresStore> store = PostgresStore::Open(uri_, error);
    EXPECT_TRUE(store) << error;
    return store;
  }
  test::PostgresServer server_;
  std::string uri_;
};

TEST_F(PostgresStoreTest, SchemaMadeOnceByTrackersStartingTogetherAndNewerOneRefused) {
  std::vector<std::unique_ptr<PostgresStore>> stores(6);
  std::vector<std::string> errors(stores.size());
  std::vector<std::thread> threads;
  for (size_t i = 0; i < stores.size(); ++i) {
    threads.emplace_back([&, i] { stores[i] = PostgresStore::Open(uri_, errors[i]); });
  }
  for (std::thread& thread : threads) thread.join();
  for (size_t i = 0; i < stores.size(); ++i) EXPECT_TRUE(stores[i]) << errors[i];
  // One row per version, each written once.
  const std::string version = std::to_string(PostgresStore::SchemaVersion());
  EXPECT_EQ(QueryOne(uri_, "SELECT count(*) || ' ' || max(version) FROM strumio_schema"),
            version + " " + version);

  // A later tracker changed the schema: this one must not write into what it cannot read.
  ASSERT_EQ(QueryOne(uri_, "INSERT INTO strumio_schema(version) VALUES(999) RETURNING version"),
            "999");
  std::string error;
  EXPECT_FALSE(PostgresStore::Open(uri_, error));
  EXPECT_NE(error.find("999"), std::string::npos) << error;
}

TEST_F(PostgresStoreTest, WhatOneStoreWritesTheOtherReads) {
  std::unique_ptr<PostgresStore> a = Open(), b = Open();
  ASSERT_TRUE(a && b);
  ASSERT_TRUE(a->PutMetafile({"k", "text", "u", 1, 2, 3}));
  std::string text;
  bool found = false;
  ASSERT_TRUE(b->GetMetafile("k", text, found));
  EXPECT_TRUE(found);
  EXPECT_EQ(text, "text");

  ASSERT_TRUE(a->RecordAnnounce(Peer(1, 1001), true, Fragments(0, 2), kT));
  ASSERT_TRUE(b->RecordAnnounce(Peer(2, 1002), true, Fragments(0, 1), kT + 1));
  std::vector<PeerRecord> peers;
  ASSERT_TRUE(a->PeersOf(Fragment(0), kT, 64, peers));
  EXPECT_EQ(peers.size(), 2u);
  ASSERT_TRUE(b->RecordAnnounce(Peer(1, 1001), false, Fragments(0, 1), kT + 2));
  for (PostgresStore* store : {a.get(), b.get()}) {
    ASSERT_TRUE(store->PeersOf(Fragment(0), kT, 64, peers));
    ASSERT_EQ(peers.size(), 1u);
    EXPECT_EQ(peers[0].declaredPort, 1002);
    ASSERT_TRUE(store->PeersOf(Fragment(1), kT, 64, peers));
    EXPECT_EQ(peers.size(), 1u);
  }
}

// Peers come back to life (announced old, then again now) while two trackers prune the
// old holdings at the same time: every holding announced now must stay.
TEST_F(PostgresStoreTest, PruningByTwoAtOnceLosesNoLivePeer) {
  std::unique_ptr<PostgresStore> a = Open(), b = Open();
  ASSERT_TRUE(a && b);
  constexpr int kRounds = 200;
  constexpr int kPerPeer = 60;
  constexpr int64_t kOld = kT, kLive = kT + 1000, kCut = kT + 500;
  std::atomic<bool> writing{true};
  std::atomic<int> failures{0};
  std::atomic<int64_t> pruned{0};
  auto prune = [&](PostgresStore& store) {
    while (writing) pruned += store.PruneBefore(kCut);
  };
  std::thread pruneA(prune, std::ref(*a)), pruneB(prune, std::ref(*b));
  // Two writers, one through each store, their peers apart.
  auto write = [&](PostgresStore& store, int firstPeer) {
    for (int round = 0; round < kRounds; ++round) {
      const PeerRecord peer = Peer(firstPeer + round, static_cast<uint16_t>(10000 + round));
      const std::vector<Md5Digest> fragments = Fragments(round % 50, kPerPeer);
      if (!store.RecordAnnounces({{peer, true, fragments}}, kOld) ||
          !store.RecordAnnounces({{peer, true, fragments}}, kLive)) {
        ++failures;
      }
    }
  };
  std::thread writerA(write, std::ref(*a), 0), writerB(write, std::ref(*b), 1000);
  writerA.join();
  writerB.join();
  writing = false;
  pruneA.join();
  pruneB.join();
  EXPECT_EQ(failures, 0);
  EXPECT_EQ(a->PruneBefore(kCut), 0) << "nothing old is left";
  EXPECT_EQ(QueryOne(uri_, "SELECT count(*) FROM holdings WHERE seen = " + std::to_string(kLive)),
            std::to_string(2 * kRounds * kPerPeer));
  EXPECT_EQ(QueryOne(uri_, "SELECT count(*) FROM peers"), std::to_string(2 * kRounds));
  std::vector<PeerRecord> peers;
  // Every window of 60 from 0..49 on holds fragment 55.
  ASSERT_TRUE(b->PeersOf(Fragment(55), kCut, 1000, peers));
  EXPECT_EQ(peers.size(), static_cast<size_t>(2 * kRounds));
}

// The server stops (cleanly, or at once as in a crash) and comes back: calls fail at once
// meanwhile, then work again on the same store, and nothing committed is lost.
TEST_F(PostgresStoreTest, ServerRestartFailsCallsThenTheSameStoreWorksAgain) {
  for (const int signal : {SIGINT, SIGQUIT}) {
    SCOPED_TRACE(signal);
    std::unique_ptr<PostgresStore> store = Open();
    ASSERT_TRUE(store);
    const std::string key = "k" + std::to_string(signal);
    ASSERT_TRUE(store->PutMetafile({key, "kept", "u", 1, 2, 3}));
    ASSERT_TRUE(store->RecordAnnounce(Peer(1, 1001), true, Fragments(0, 3), kT));
    server_.Stop(signal);

    std::string text;
    bool found = false;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(store->GetMetafile(key, text, found));
    EXPECT_FALSE(store->PutMetafile({"other", "t", "u", 1, 2, 3}));
    std::vector<PeerRecord> peers;
    EXPECT_FALSE(store->PeersOf(Fragment(0), kT, 64, peers));
    EXPECT_FALSE(store->RecordAnnounce(Peer(2, 1002), true, Fragments(0, 1), kT));
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5)) << "no hang";

    ASSERT_TRUE(server_.Start());
    bool back = false;
    for (int i = 0; i < 100 && !back; ++i) {
      back = store->GetMetafile(key, text, found);
      if (!back) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ASSERT_TRUE(back);
    EXPECT_TRUE(found);
    EXPECT_EQ(text, "kept");
    ASSERT_TRUE(store->PeersOf(Fragment(2), kT, 64, peers));
    EXPECT_EQ(peers.size(), 1u);
    EXPECT_TRUE(store->RecordAnnounce(Peer(2, 1002), true, Fragments(0, 1), kT));
  }
}

}  // namespace
}  // namespace strumio::tracker
