// Two strumio-tracker processes on one PostgreSQL database, as a fleet behind a load
// balancer runs them, and what becomes of them when a tracker or the database fails.

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/http_load.h"
#include "support/postgres_server.h"
#include "tracker_requests.h"

namespace strumio {
namespace {

using Clock = std::chrono::steady_clock;

// Marks the peer that announces once and then falls silent, apart from kUser, who keeps
// announcing.
constexpr const char* kStaleUser = "AAAAAAAA-0000-0000-0000-00000000000A";

// Each test gets a PostgreSQL server of its own and two trackers that are not running yet, since
// the tests start them with different arguments. The trackers are declared after the server, so
// they are destroyed before it.
class TrackerFleetTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const std::string why = test::PostgresServer::Unavailable(); !why.empty()) {
      GTEST_SKIP() << why;
    }
    // Fills db_, which StartTracker hands to each tracker; nothing may start a tracker before
    // this.
    ASSERT_TRUE(postgres_.StartWithDatabase(db_));
  }
  ::testing::AssertionResult StartTracker(TrackerProcess& tracker,
                                          std::vector<std::string> arguments = {}) {
    // The same --db goes to each tracker, which makes them a fleet. The list is a copy, so
    // StartBoth can pass its own twice.
    arguments.insert(arguments.end(), {"--db", db_});
    return tracker.Start(arguments);
  }
  void StartBoth(const std::vector<std::string>& arguments = {}) {
    ASSERT_TRUE(StartTracker(a_, arguments));
    ASSERT_TRUE(StartTracker(b_, arguments));
  }
  test::PostgresServer postgres_;
  std::string db_;
  TrackerProcess a_, b_;
};

TEST_F(TrackerFleetTest, WhatOneTrackerIsToldTheOtherAnswers) {
  StartBoth();
  const std::string key = "http://videos.example/fleet.flv";
  const std::string first = MetafileText(key, 10, {kFragment});
  ASSERT_EQ(Publish(a_, PublicationBody(kUser, key, first)), 0);
  // b_ was not told of this key, so its answer has to come from what the two processes share.
  EXPECT_EQ(QueryMetafile(b_, key).body, "OK\r\n" + first);
  const std::string second = MetafileText(key, 20, {kFragment});
  // Another user and another length (20, not 10): the newer text replaces the older whoever sent
  // it, and the two cannot be mistaken for each other.
  ASSERT_EQ(Publish(b_, PublicationBody(kOtherUser, key, second)), 0);
  EXPECT_EQ(QueryMetafile(a_, key).body, "OK\r\n" + second) << "the later one wins";

  // One peer announces to each tracker: both list both.
  const UdpSocket one, two;
  const Ipv4SocketAddress none;
  Announce(one, a_, true, kUser, "127.0.0.1", one.Port(), none, {kFragment});
  // Without this wait the second announcement could be handled first, and the order expected below
  // would be down to chance.
  ASSERT_TRUE(AwaitStats(a_, "announceAdd", 1));
  Announce(two, b_, true, kOtherUser, "127.0.0.1", two.Port(), none, {kFragment});
  ASSERT_TRUE(AwaitStats(b_, "announceAdd", 1));
  // Newest first: two announced last, so it leads.
  const std::vector<std::string> both = {"h2tp://127.0.0.1:" + std::to_string(two.Port()),
                                         "h2tp://127.0.0.1:" + std::to_string(one.Port())};
  EXPECT_EQ(PeerList(a_, kFragment), both);
  EXPECT_EQ(PeerList(b_, kFragment), both);

  // The first peer's removal reaches the other tracker: both see it.
  Announce(one, b_, false, kUser, "127.0.0.1", one.Port(), none, {kFragment});
  ASSERT_TRUE(AwaitStats(b_, "announceDelete", 1));
  for (const TrackerProcess* tracker : {&a_, &b_}) {
    EXPECT_EQ(PeerList(*tracker, kFragment), std::vector<std::string>{both[0]});
    EXPECT_EQ(StatsValue(*tracker, "videos"), 1);
    // The removal took one holding away, not the peer itself, so two peers still count as online.
    EXPECT_EQ(StatsValue(*tracker, "peersOnline"), 2);
  }
}

// Both trackers prune every second a lifetime of 2 s, while a live peer keeps announcing,
// to one and the other in turn: it is listed throughout, and the stale one goes.
TEST_F(TrackerFleetTest, PruningByBothAtOnceLosesNoLivePeer) {
  StartBoth({"--peer-ttl", "2", "--prune-interval", "1"});
  const UdpSocket live, stale;
  const Ipv4SocketAddress none;
  std::vector<std::string> fragments;
  for (int i = 0; i < 60; ++i)
    fragments.push_back(std::string(30, '0') + (i < 10 ? "0" : "") + std::to_string(i));
  // Sent once and not repeated: 2 s later these 60 holdings are past their lifetime.
  Announce(stale, a_, true, kStaleUser, "127.0.0.1", stale.Port(), none, fragments);
  const std::string liveEntry = "h2tp://127.0.0.1:" + std::to_string(live.Port());
  int missed = 0, checks = 0;
  // 4.5 s covers more than two lifetimes and several prunings by each tracker.
  const auto end = Clock::now() + std::chrono::milliseconds(4500);
  for (int round = 0; Clock::now() < end; ++round) {
    // Even rounds go to a_, odd ones to b_, so each tracker must learn of every second refresh
    // through the database before it prunes.
    Announce(live, round % 2 == 0 ? a_ : b_, true, kUser, "127.0.0.1", live.Port(), none,
             fragments);
    // Time for the datagrams to be handled before the lists are read, yet far below the 2 s
    // lifetime, so the live peer does not expire between rounds.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    for (const TrackerProcess* tracker : {&a_, &b_}) {
      for (const std::string& fragment : {fragments.front(), fragments.back()}) {
        const std::vector<std::string> peers = PeerList(*tracker, fragment);
        ++checks;
        if (std::find(peers.begin(), peers.end(), liveEntry) == peers.end()) ++missed;
      }
    }
  }
  EXPECT_EQ(missed, 0) << "of " << checks << " peer lists";
  EXPECT_EQ(PeerList(a_, fragments[30]), std::vector<std::string>{liveEntry}) << "stale one gone";
  // Either tracker may have removed a given holding, so only the sum is sure to reach the stale
  // peer's 60.
  EXPECT_GE(StatsValue(a_, "holdingsPruned") + StatsValue(b_, "holdingsPruned"), 60);
  EXPECT_EQ(StatsValue(b_, "peersOnline"), 1);
}

// Publications go out one after another through a tracker until stop; the keys of those
// answered OK.
class Publisher {
 public:
  // The thread starts here and keeps a reference to tracker, which must outlive this object.
  explicit Publisher(const TrackerProcess& tracker)
      : thread_([this, &tracker] {
          // The flag is read between publications. Each key has its own number, so no later
          // publication overwrites a confirmed one.
          for (int i = 0; !stop_ && i < 100000; ++i) {
            const std::string key = "http://videos.example/load/" + std::to_string(i) + ".flv";
            if (Publish(tracker, PublicationBody(kUser, key, MetafileText(key, 10, {kFragment}))) ==
                0) {
              std::lock_guard lock(mutex_);
              // Noted only after the OK. A publication cut off midway counts as failed, whether or
              // not it was stored, and is not asked for later.
              confirmed_.push_back(key);
            } else {
              ++failed_;
            }
          }
        }) {}
  ~Publisher() { Stop(); }
  // Waits for the publication under way. The joinable check lets the destructor call this again
  // after a test already has.
  void Stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  size_t Confirmed() {
    std::lock_guard lock(mutex_);
    return confirmed_.size();
  }
  // After Stop.
  const std::vector<std::string>& Keys() const { return confirmed_; }
  int Failed() const { return failed_; }

 private:
  std::atomic<bool> stop_{false};
  std::atomic<int> failed_{0};
  std::mutex mutex_;
  std::vector<std::string> confirmed_;
  // Declared last, because the thread uses the members above as soon as it starts and they must be
  // constructed by then.
  std::thread thread_;
};

// Every key is answered with its metafile by tracker.
void ExpectAllKept(const TrackerProcess& tracker, const std::vector<std::string>& keys) {
  int lost = 0;
  for (const std::string& key : keys) {
    const HttpResult answer = QueryMetafile(tracker, key);
    if (answer.body != "OK\r\n" + MetafileText(key, 10, {kFragment})) {
      // The first loss is shown in full, the others just counted, to keep the output readable.
      if (++lost == 1) ADD_FAILURE() << key << ": " << answer.code << " " << answer.body;
    }
  }
  EXPECT_EQ(lost, 0) << "of " << keys.size() << " confirmed publications";
}

// count is the total since the publisher started, so a caller who wants 20 more passes Confirmed()
// + 20. Gives up after 10 s.
bool AwaitConfirmed(Publisher& publisher, size_t count) {
  const auto deadline = Clock::now() + std::chrono::seconds(10);
  while (publisher.Confirmed() < count && Clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return publisher.Confirmed() >= count;
}

TEST_F(TrackerFleetTest, TrackerKilledMidLoadLosesNoConfirmedPublication) {
  StartBoth();
  Publisher publisher(a_);
  ASSERT_TRUE(AwaitConfirmed(publisher, 50));
  // SIGKILL cannot be caught, so the tracker has no chance to write anything out: what it
  // confirmed must be in the database already.
  a_.Stop(SIGKILL);
  // Joins the thread, after which Keys may be read without the lock.
  publisher.Stop();
  ASSERT_GE(publisher.Keys().size(), 50u);
  ASSERT_TRUE(b_.Running()) << b_.Output();
  ExpectAllKept(b_, publisher.Keys());
  // A new process in its place has it all too.
  ASSERT_TRUE(StartTracker(a_));
  ExpectAllKept(a_, publisher.Keys());
}

// The database stops under load and comes back: meanwhile the tracker answers at once with
// a 503 that says why, then serves again by itself.
TEST_F(TrackerFleetTest, DatabaseRestartAnswered503ThenServedAgainWithoutARestart) {
  StartBoth();
  const UdpSocket peer;
  Announce(peer, a_, true, kUser, "127.0.0.1", peer.Port(), Ipv4SocketAddress(), {kFragment});
  ASSERT_TRUE(AwaitStats(a_, "announceAdd", 1));
  Publisher publisher(a_);
  ASSERT_TRUE(AwaitConfirmed(publisher, 30));
  // PostgreSQL takes SIGINT as a fast shutdown: it cuts open sessions instead of waiting for them
  // to end.
  postgres_.Stop(SIGINT);

  test::HttpConnection client(a_.HttpPort());
  const std::string query =
      "/getmetabyurl.php?list=" + UrlComponentEncode("http://videos.example/load/1.flv\r\n");
  for (const std::string& path :
       {query, "/getudppl0.php?fragmentmd5=" + std::string(kFragment), std::string("/stats")}) {
    const auto start = Clock::now();
    const std::optional<test::HttpAnswer> answer = client.Get(path);
    ASSERT_TRUE(answer) << path;
    EXPECT_EQ(answer->status, 503) << path;
    // The second line sets an outage apart from the bare FAILED that an unknown key gets.
    EXPECT_EQ(answer->body, "FAILED\r\nstorage unavailable\r\n") << path;
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(3)) << path << ": no hang";
  }
  // The counters still come, and say that the storage is down.
  const std::optional<test::HttpAnswer> metrics = client.Get("/metrics");
  ASSERT_TRUE(metrics);
  EXPECT_EQ(metrics->status, 200);
  EXPECT_NE(metrics->body.find("strumio_tracker_storage_up{tracker=\"" + a_.HostText() + "\"} 0"),
            std::string::npos);

  ASSERT_TRUE(postgres_.Start());
  bool back = false;
  // At least 5 s of tries (200 pauses of 25 ms) for the tracker to find the database again.
  for (int i = 0; i < 200 && !back; ++i) {
    const std::optional<test::HttpAnswer> answer = client.Get(query);
    back = answer && answer->status == 200;
    if (!back) std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  EXPECT_TRUE(back) << "served again once the database is back";
  // Publications go on through the same process.
  const size_t before = publisher.Confirmed();
  EXPECT_TRUE(AwaitConfirmed(publisher, before + 20));
  publisher.Stop();
  EXPECT_GT(publisher.Failed(), 0) << "some publications fell in the outage";
  ExpectAllKept(b_, publisher.Keys());
  // The peer announced before the outage is still listed, through the tracker it did not announce
  // to.
  EXPECT_EQ(PeerList(b_, kFragment).size(), 1u);
  EXPECT_GT(StatsValue(a_, "storageFailures"), 0);
  EXPECT_TRUE(a_.Running());
  const std::string output = a_.Output();
  EXPECT_NE(output.find("database unavailable"), std::string::npos) << output;
  EXPECT_NE(output.find("database available again"), std::string::npos) << output;
}

}  // namespace
}  // namespace strumio
