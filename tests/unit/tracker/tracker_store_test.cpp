#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "p2p/wire_protocol.h"
#include "postgres_store.h"
#include "sqlite_store.h"
#include "support/postgres_server.h"
#include "support/temp_dir.h"

namespace strumio::tracker {
namespace {

constexpr int64_t kT = 1700000000000;

PeerRecord Peer(uint8_t user, uint16_t port) {
  PeerRecord peer;
  peer.userDigest[0] = user;
  peer.declaredAddress = peer.sourceAddress = 0x0100007F;
  peer.declaredPort = peer.sourcePort = port;
  return peer;
}

std::vector<uint16_t> PortsOf(TrackerStore& store, const Md5Digest& fragment, int64_t since,
                              int limit = 64) {
  std::vector<PeerRecord> peers;
  EXPECT_TRUE(store.PeersOf(fragment, since, limit, peers));
  std::vector<uint16_t> ports;
  for (const PeerRecord& peer : peers) ports.push_back(peer.declaredPort);
  return ports;
}

enum class Backend { kSqlite, kPostgres };

// The same cases against each back-end: an in-memory SQLite database, and a fresh
// database on a PostgreSQL server of the test's own.
class StoreTest : public ::testing::TestWithParam<Backend> {
 protected:
  void SetUp() override {
    std::string error;
    if (GetParam() == Backend::kSqlite) {
      store_ = SqliteStore::Open(":memory:", error);
    } else {
      if (const std::string why = test::PostgresServer::Unavailable(); !why.empty()) {
        GTEST_SKIP() << why;
      }
      std::string uri;
      ASSERT_TRUE(server_.StartWithDatabase(uri));
      store_ = PostgresStore::Open(uri, error);
    }
    ASSERT_TRUE(store_) << error;
  }
  test::PostgresServer server_;
  std::unique_ptr<TrackerStore> store_;
  const Md5Digest a_ = TextToDigest("AA");
  const Md5Digest b_ = TextToDigest("BB");
};

INSTANTIATE_TEST_SUITE_P(Backends, StoreTest,
                         ::testing::Values(Backend::kSqlite, Backend::kPostgres),
                         [](const ::testing::TestParamInfo<Backend>& info) {
                           return info.param == Backend::kSqlite ? "Sqlite" : "Postgres";
                         });

TEST_P(StoreTest, HoldersNewestFirstWithinLifetimeAndLimit) {
  ASSERT_TRUE(store_->RecordAnnounce(Peer(1, 1001), true, {a_, b_}, kT));
  ASSERT_TRUE(store_->RecordAnnounce(Peer(2, 1002), true, {a_}, kT + 10));
  ASSERT_TRUE(store_->RecordAnnounce(Peer(3, 1003), true, {a_}, kT + 20));
  EXPECT_EQ(PortsOf(*store_, a_, kT), (std::vector<uint16_t>{1003, 1002, 1001}));
  EXPECT_EQ(PortsOf(*store_, a_, kT, 2), (std::vector<uint16_t>{1003, 1002}));
  EXPECT_EQ(PortsOf(*store_, a_, kT + 5), (std::vector<uint16_t>{1003, 1002}));
  // A re-announcement refreshes the holder and moves it to the front.
  ASSERT_TRUE(store_->RecordAnnounce(Peer(1, 1001), true, {a_}, kT + 30));
  EXPECT_EQ(PortsOf(*store_, a_, kT), (std::vector<uint16_t>{1001, 1003, 1002}));
  // A removal takes only that holding away.
  ASSERT_TRUE(store_->RecordAnnounce(Peer(1, 1001), false, {a_}, kT + 40));
  EXPECT_EQ(PortsOf(*store_, a_, kT), (std::vector<uint16_t>{1003, 1002}));
  EXPECT_EQ(PortsOf(*store_, b_, kT), (std::vector<uint16_t>{1001}));
}

TEST_P(StoreTest, PeerMovingBehindNatKeepsOneRecord) {
  PeerRecord peer = Peer(1, 1001);
  ASSERT_TRUE(store_->RecordAnnounce(peer, true, {a_}, kT));
  peer.sourceAddress = 0x09090909;
  peer.sourcePort = 4444;
  peer.parentAddress = 0x0A0A0A0A;
  peer.parentPort = 80;
  ASSERT_TRUE(store_->RecordAnnounce(peer, true, {b_}, kT + 1));
  std::vector<PeerRecord> peers;
  ASSERT_TRUE(store_->PeersOf(a_, kT, 64, peers));
  ASSERT_EQ(peers.size(), 1u);
  EXPECT_EQ(peers[0].sourcePort, 4444);
  EXPECT_EQ(peers[0].parentAddress, 0x0A0A0A0Au);
  StoreStats stats;
  ASSERT_TRUE(store_->ReadStats(kT, stats));
  EXPECT_EQ(stats.peersOnline, 1);
  EXPECT_EQ(stats.fragments, 2);
}

TEST_P(StoreTest, PruningForgetsOldHoldingsAndIdlePeers) {
  ASSERT_TRUE(store_->RecordAnnounce(Peer(1, 1001), true, {a_, b_}, kT));
  ASSERT_TRUE(store_->RecordAnnounce(Peer(2, 1002), true, {a_}, kT + 100));
  EXPECT_EQ(store_->PruneBefore(kT + 50), 2);
  EXPECT_EQ(PortsOf(*store_, a_, 0), (std::vector<uint16_t>{1002}));
  EXPECT_TRUE(PortsOf(*store_, b_, 0).empty());
  StoreStats stats;
  ASSERT_TRUE(store_->ReadStats(0, stats));
  EXPECT_EQ(stats.peersOnline, 1) << "the peer without holdings is gone";
}

TEST_P(StoreTest, VerifiedAddressesByAddressAndPortFromATimeOnAndPruned) {
  ASSERT_TRUE(store_->RecordVerifiedAddress(0x0200007F, 8000, kT));
  // An earlier answer seen late does not make the address older.
  ASSERT_TRUE(store_->RecordVerifiedAddress(0x0200007F, 8000, kT - 50));
  ASSERT_TRUE(store_->RecordVerifiedAddress(0x0300007F, 9000, kT + 100));
  const struct {
    uint32_t address;
    uint16_t port;
    int64_t since;
    bool verified;
  } cases[] = {
      {0x0200007F, 8000, kT, true},       {0x0200007F, 8000, kT + 1, false},
      {0x0200007F, 8001, 0, false},       {0x0300007F, 8000, 0, false},
      {0x0300007F, 9000, kT + 100, true}, {0x0400007F, 9000, 0, false},
  };
  for (const auto& c : cases) {
    bool verified = !c.verified;
    ASSERT_TRUE(store_->AddressVerified(c.address, c.port, c.since, verified));
    EXPECT_EQ(verified, c.verified) << std::hex << c.address << " " << std::dec << c.port
                                    << " since " << c.since - kT;
  }
  store_->PruneBefore(kT + 50);
  bool verified = true;
  ASSERT_TRUE(store_->AddressVerified(0x0200007F, 8000, 0, verified));
  EXPECT_FALSE(verified) << "pruned";
  ASSERT_TRUE(store_->AddressVerified(0x0300007F, 9000, 0, verified));
  EXPECT_TRUE(verified);
}

TEST_P(StoreTest, AMetafileIsDeletedOnlyWhileItIsTheTextGiven) {
  ASSERT_TRUE(store_->PutMetafile({"k", "text 1", "u", 1, 10, 1}));
  ASSERT_TRUE(store_->PutPartialMetafile({"p", "front", "u", 1, 10, 1}));
  const struct {
    const char* key;
    const char* text;
    bool deleted;
  } cases[] = {
      {"k", "text 2", false}, {"x", "text 1", false}, {"p", "front", false},
      {"k", "text 1", true},  {"k", "text 1", false},
  };
  for (const auto& c : cases) {
    bool deleted = !c.deleted;
    ASSERT_TRUE(store_->DeleteMetafileIf(c.key, c.text, deleted));
    EXPECT_EQ(deleted, c.deleted) << c.key << " " << c.text;
  }
  std::string text;
  bool found = true;
  ASSERT_TRUE(store_->GetMetafile("k", text, found));
  EXPECT_FALSE(found);
  ASSERT_TRUE(store_->GetPartialMetafile("p", text, found));
  EXPECT_TRUE(found) << "the partial one is not the complete one";
}

TEST_P(StoreTest, MetafilesAndReports) {
  StoredMetafile metafile{"k", "text 1", "u", 1, 10, 1};
  ASSERT_TRUE(store_->PutMetafile(metafile));
  metafile.text = "text 2";
  ASSERT_TRUE(store_->PutMetafile(metafile));
  std::string text;
  bool found = false;
  ASSERT_TRUE(store_->GetMetafile("k", text, found));
  EXPECT_TRUE(found);
  EXPECT_EQ(text, "text 2");
  ASSERT_TRUE(store_->GetMetafile("k'--", text, found));
  EXPECT_FALSE(found);

  ASSERT_TRUE(
      store_->AddReport({"/video_download.gif", {{"httpsize", "300"}, {"udpsize", "100"}, {"cachesize", "40"}}, 5}));
  ASSERT_TRUE(
      store_->AddReport({"/video_download.gif", {{"httpsize", "-7"}, {"udpsize", "x"}}, 6}));
  ASSERT_TRUE(store_->AddReport({"/video_change.gif", {{"udpsize", "999"}}, 7}));
  StoreStats stats;
  ASSERT_TRUE(store_->ReadStats(0, stats));
  EXPECT_EQ(stats.videos, 1);
  EXPECT_EQ(stats.originBytes, 300) << "negative and non-numeric sizes count as 0";
  EXPECT_EQ(stats.peerBytes, 100) << "only download reports count";
  EXPECT_EQ(stats.cacheBytes, 40);
  EXPECT_EQ(stats.reportsByPath["/video_download.gif"], 2);
  EXPECT_EQ(stats.reportsByPath["/video_change.gif"], 1);
}

TEST_P(StoreTest, TreeReportsAndPeersNewestFirstWithinTimeAndLimit) {
  ASSERT_TRUE(store_->AddReport({"/kivTreeJoinSucc.gif", {{"uid", "a"}, {"parentAddr", "p1"}}, 5}));
  ASSERT_TRUE(store_->AddReport({"/kivTreeState.gif", {{"uid", "a"}, {"level", "1"}}, 6}));
  ASSERT_TRUE(store_->AddReport({"/kivTreeMessage.htm", {{"uid", "a"}}, 7}));
  ASSERT_TRUE(store_->AddReport({"/kivTreeJoinSucc.gif", {{"uid", "b"}, {"parentAddr", "p2"}}, 8}));
  std::vector<Report> reports;
  ASSERT_TRUE(store_->ReadTreeReports(6, 10, reports));
  ASSERT_EQ(reports.size(), 2u) << "other reports and those before the start left out";
  EXPECT_EQ(reports[0].path, "/kivTreeJoinSucc.gif");
  EXPECT_EQ(reports[0].time, 8);
  EXPECT_EQ(reports[1].path, "/kivTreeState.gif");
  std::vector<std::pair<std::string, std::string>> values = reports[1].values;
  std::sort(values.begin(), values.end());
  EXPECT_EQ(values, (std::vector<std::pair<std::string, std::string>>{{"level", "1"}, {"uid", "a"}}));
  ASSERT_TRUE(store_->ReadTreeReports(0, 2, reports));
  ASSERT_EQ(reports.size(), 2u);
  EXPECT_EQ(reports[1].time, 6) << "the limit counts reports, not their values";

  ASSERT_TRUE(store_->RecordAnnounce(Peer(1, 1001), true, {a_}, kT));
  ASSERT_TRUE(store_->RecordAnnounce(Peer(2, 1002), true, {}, kT + 10));
  ASSERT_TRUE(store_->RecordAnnounce(Peer(3, 1003), true, {a_}, kT + 20));
  std::vector<PeerRecord> peers;
  ASSERT_TRUE(store_->PeersSeen(kT + 5, 10, peers));
  ASSERT_EQ(peers.size(), 2u);
  EXPECT_EQ(peers[0].declaredPort, 1003);
  EXPECT_EQ(peers[1].declaredPort, 1002);
  ASSERT_TRUE(store_->PeersSeen(0, 1, peers));
  ASSERT_EQ(peers.size(), 1u);
  EXPECT_EQ(peers[0].declaredPort, 1003);
}

TEST_P(StoreTest, BatchRecordedInOrderInOneCall) {
  const std::vector<Announcement> batch = {
      {Peer(1, 1001), true, {a_, a_, b_}},  // a digest twice in one datagram
      {Peer(2, 1002), true, {a_}},
      {Peer(1, 1001), false, {b_}},
      {Peer(3, 1003), false, {a_}},  // removes what it never held
  };
  ASSERT_TRUE(store_->RecordAnnounces(batch, kT));
  ASSERT_TRUE(store_->RecordAnnounces({}, kT));
  // Same time: the later peer first.
  EXPECT_EQ(PortsOf(*store_, a_, kT), (std::vector<uint16_t>{1002, 1001}));
  EXPECT_TRUE(PortsOf(*store_, b_, kT).empty());
  StoreStats stats;
  ASSERT_TRUE(store_->ReadStats(kT, stats));
  EXPECT_EQ(stats.peersOnline, 3);
  EXPECT_EQ(stats.fragments, 1);
}

// Keys, metafiles and report values come from clients: any bytes, kept as they came.
TEST_P(StoreTest, ClientTextsKeptByteForByte) {
  const std::string texts[] = {
      std::string("nul\0inside", 11), "\xFF\xFE not UTF-8",    "'); DROP TABLE metafiles; --",
      "\\x41 looks like hex",         std::string(70000, 'k'),
  };
  for (const std::string& text : texts) {
    SCOPED_TRACE(text.substr(0, 40));
    ASSERT_TRUE(store_->PutMetafile({text, text + "|metafile", text, 1, 2, 3}));
    std::string read;
    bool found = false;
    ASSERT_TRUE(store_->GetMetafile(text, read, found));
    EXPECT_TRUE(found);
    EXPECT_EQ(read, text + "|metafile");
    EXPECT_TRUE(store_->AddReport({"/video_change.gif", {{text, text}}, 1}));
  }
  StoreStats stats;
  ASSERT_TRUE(store_->ReadStats(0, stats));
  EXPECT_EQ(stats.videos, static_cast<int64_t>(std::size(texts)));
  EXPECT_EQ(stats.reportsByPath["/video_change.gif"], static_cast<int64_t>(std::size(texts)));
}

// A size is summed as its leading number, never below 0: the same on either back-end.
TEST_P(StoreTest, ReportedSizesReadAsLeadingNumbers) {
  const std::pair<std::string, int64_t> cases[] = {
      {"300", 300}, {"  12", 12}, {"+5", 5}, {"1e3", 1},   {"7kB", 7},
      {"-7", 0},    {"x", 0},     {"", 0},   {"0012", 12}, {"1234567890123", 1234567890123},
  };
  int64_t before = 0;
  for (const auto& [value, amount] : cases) {
    SCOPED_TRACE("\"" + value + "\"");
    ASSERT_TRUE(store_->AddReport({"/video_download.gif", {{"udpsize", value}}, 1}));
    StoreStats stats;
    ASSERT_TRUE(store_->ReadStats(0, stats));
    EXPECT_EQ(stats.peerBytes - before, amount);
    before = stats.peerBytes;
  }
}

TEST_P(StoreTest, TrafficSummedPerSpanFromTheStartOn) {
  auto download = [&](int64_t time, const char* http, const char* udp, const char* cache) {
    ASSERT_TRUE(store_->AddReport(
        {"/video_download.gif", {{"httpsize", http}, {"udpsize", udp}, {"cachesize", cache}}, time}));
  };
  download(119, "1000", "1000", "1000");  // before the start
  download(120, "10", "1", "7");
  download(179, "20", "-5", "0");
  download(250, "0", "300", "40");
  ASSERT_TRUE(store_->AddReport({"/video_change.gif", {{"httpsize", "77"}}, 130}));
  std::vector<TrafficBucket> buckets;
  ASSERT_TRUE(store_->ReadTraffic(120, 60, buckets));
  ASSERT_EQ(buckets.size(), 2u);
  EXPECT_EQ(buckets[0].start, 120);
  EXPECT_EQ(buckets[0].originBytes, 30);
  EXPECT_EQ(buckets[0].peerBytes, 1);
  EXPECT_EQ(buckets[0].cacheBytes, 7);
  EXPECT_EQ(buckets[1].start, 240);
  EXPECT_EQ(buckets[1].originBytes, 0);
  EXPECT_EQ(buckets[1].peerBytes, 300);
  EXPECT_EQ(buckets[1].cacheBytes, 40);
  ASSERT_TRUE(store_->ReadTraffic(251, 60, buckets));
  EXPECT_TRUE(buckets.empty());
}

TEST_P(StoreTest, PartialMetafileGrowsBesideAndGoesWithTheCompleteOne) {
  auto partial = [&](const std::string& key) {
    std::string text;
    bool found = false;
    EXPECT_TRUE(store_->GetPartialMetafile(key, text, found));
    return found ? text : "-";
  };
  struct Step {
    StoredMetafile put;
    const char* stored;  // the partial answered afterwards
  } steps[] = {
      {{"k", "two", "u", 1, 10485760, 2}, "two"},
      {{"k", "one", "u", 2, 10485760, 1}, "two"},  // a publisher further behind
      {{"k", "two again", "u", 3, 10485760, 2}, "two"},
      {{"k", "three", "u", 4, 10485760, 3}, "three"},
      {{"k", "other video", "u", 5, 4194304, 1}, "other video"},  // its length changed
  };
  for (const Step& step : steps) {
    ASSERT_TRUE(store_->PutPartialMetafile(step.put));
    EXPECT_EQ(partial("k"), step.stored) << step.put.text;
  }
  std::string text;
  bool found = true;
  ASSERT_TRUE(store_->GetMetafile("k", text, found));
  EXPECT_FALSE(found) << "a partial metafile is never answered as a complete one";
  StoreStats stats;
  ASSERT_TRUE(store_->ReadStats(0, stats));
  EXPECT_EQ(stats.videos, 0);

  ASSERT_TRUE(store_->PutPartialMetafile({"j", "j front", "u", 1, 10485760, 1}));
  ASSERT_TRUE(store_->PutMetafile({"k", "whole", "u", 6, 4194304, 2}));
  EXPECT_EQ(partial("k"), "-");
  EXPECT_EQ(partial("j"), "j front") << "only the key's own partial goes";
  ASSERT_TRUE(store_->PutPartialMetafile({"k", "late", "u", 7, 4194304, 1}));
  EXPECT_EQ(partial("k"), "-") << "nothing partial is kept beside a complete metafile";
  ASSERT_TRUE(store_->PutMetafile({"k", "whole 2", "u", 8, 4194304, 2}));
  ASSERT_TRUE(store_->GetMetafile("k", text, found));
  EXPECT_EQ(text, "whole 2");
}

TEST(SqliteStoreFile, WriteAheadLogAndKeptAcrossReopen) {
  test::TempDir dir;
  const std::string path = (dir.Path() / "tracker.db").string();
  std::string error;
  {
    std::unique_ptr<SqliteStore> store = SqliteStore::Open(path, error);
    ASSERT_TRUE(store) << error;
    ASSERT_TRUE(store->PutMetafile({"k", "t", "u", 1, 1, 1}));
    ASSERT_TRUE(store->RecordAnnounce(Peer(1, 1001), true, {TextToDigest("AA")}, kT));
    EXPECT_TRUE(std::filesystem::exists(path + "-wal"));
  }
  std::unique_ptr<SqliteStore> store = SqliteStore::Open(path, error);
  ASSERT_TRUE(store) << error;
  std::string text;
  bool found = false;
  ASSERT_TRUE(store->GetMetafile("k", text, found));
  EXPECT_TRUE(found);
  EXPECT_EQ(PortsOf(*store, TextToDigest("AA"), kT), (std::vector<uint16_t>{1001}));

  EXPECT_FALSE(SqliteStore::Open((dir.Path() / "missing" / "x.db").string(), error));
  EXPECT_FALSE(error.empty());
}

}  // namespace
}  // namespace strumio::tracker
