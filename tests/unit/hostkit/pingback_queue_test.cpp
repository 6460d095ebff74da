/*
 * Tests the background queue that sends pingback URLs as GET requests. Each test pushes reports to
 * a scripted server, waits with hostkit_flush_pingbacks and then compares the requests received
 * and the change in the counters. Flushing comes before the final comparison because push_pingback
 * returns before the report is sent. The exit cases start a separate probe process instead, since
 * they check what happens to pending reports when main returns.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>
#include <vector>

#include "hostkit/hostkit.h"
#include "support/child_process.h"
#include "support/loopback.h"
#include "support/request_recorder.h"
#include "support/scripted_server.h"

namespace {

using namespace strumio::test;
using Clock = std::chrono::steady_clock;

// The queue is one per process: tests compare counters before and after.
hostkit_pingback_stats Stats() {
  hostkit_pingback_stats stats{};
  hostkit_get_pingback_stats(&stats);
  return stats;
}

std::string Report(const ScriptedServer& server, int n) {
  return server.Url("/report?n=" + std::to_string(n) + "&v=1.0.0.1");
}

// The request line that Report with the same n leads to; the two formats must be changed together.
std::string ReportLine(int n) {
  return "GET /report?n=" + std::to_string(n) + "&v=1.0.0.1 HTTP/1.1";
}

// The script keeps using the recorder, so the recorder must outlive the server that runs it.
ScriptedServer::Script AnswerOk(RequestRecorder& recorder) {
  return RecordAndAnswer(recorder, [](const ScriptedRequest&) { return HttpAnswer("200 OK"); });
}

TEST(HostkitPingback, PushNeverWaitsForUnreachableServer) {
  ScriptedServer silent(WaitForPeerClose);
  const uint16_t refused = FreeLoopbackPort();
  ASSERT_NE(refused, 0);
  const hostkit_pingback_stats before = Stats();

  const auto start = Clock::now();
  // Even numbers go to the port that refuses and odd ones to the server that accepts but never
  // answers, 150 of each.
  for (int n = 0; n < 300; ++n) {
    const std::string url =
        n % 2 == 0 ? LoopbackUrl(refused, "/report?n=" + std::to_string(n)) : Report(silent, n);
    ASSERT_EQ(push_pingback(url.c_str()), 0);
  }
  // One push that waited on the network would take the whole time-out.
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(2));

  // The sender is held by the silent server, so the queue cannot drain...
  EXPECT_EQ(hostkit_flush_pingbacks(100), -1);
  // ...until that server goes away and every report left fails at once.
  silent.Stop();
  ASSERT_EQ(hostkit_flush_pingbacks(10000), 0);

  const hostkit_pingback_stats after = Stats();
  EXPECT_EQ(after.queued - before.queued, 300u);
  // Neither target ever returns an answer, so nothing may count as sent.
  EXPECT_EQ(after.sent, before.sent);
  EXPECT_GT(after.failed - before.failed, 0u);
  // How the 300 divide into failed and dropped depends on how far the sender got while the queue
  // was filling, so only the sum is fixed.
  EXPECT_EQ((after.failed - before.failed) + (after.dropped - before.dropped), 300u);
}

TEST(HostkitPingback, DeliversInOrderOverOneConnection) {
  RequestRecorder recorder;
  ScriptedServer server(RecordAndAnswer(recorder, [](const ScriptedRequest& request) {
    // The "&" ends the number, so just report 7 gets the error. It must be counted as failed
    // without a retry and without ending the shared connection, hence 20 requests, 19 sent and one
    // connection.
    return request.RequestLine().starts_with("GET /report?n=7&")
               ? HttpAnswer("500 Internal Server Error")
               : HttpAnswer("200 OK", "thanks");
  }));
  const hostkit_pingback_stats before = Stats();
  // Rejected URLs must not enter the queue: the queued counter below rises by 20, not 22.
  EXPECT_EQ(push_pingback(nullptr), -1);
  EXPECT_EQ(push_pingback(""), -1);
  for (int n = 0; n < 20; ++n) ASSERT_EQ(push_pingback(Report(server, n).c_str()), 0);
  ASSERT_EQ(hostkit_flush_pingbacks(10000), 0);

  const std::vector<ScriptedRequest> requests = recorder.Requests();
  ASSERT_EQ(requests.size(), 20u);
  for (int n = 0; n < 20; ++n) EXPECT_EQ(requests[n].RequestLine(), ReportLine(n));
  EXPECT_EQ(server.AcceptedCount(), 1u) << "the connection was not kept alive";
  const hostkit_pingback_stats after = Stats();
  EXPECT_EQ(after.queued - before.queued, 20u);
  EXPECT_EQ(after.sent - before.sent, 19u);
  EXPECT_EQ(after.failed - before.failed, 1u);
  EXPECT_EQ(after.dropped, before.dropped);
}

TEST(HostkitPingback, FullQueueDropsOldest) {
  RequestRecorder recorder;
  std::promise<void> release;
  // Holds every answer until released, so the queue fills behind the first report.
  ScriptedServer server([&recorder, released = release.get_future().share()](int fd) {
    while (std::optional<ScriptedRequest> request = ReadRequest(fd)) {
      recorder.Add(std::move(*request));
      // After set_value this returns at once for each later request. The cap lets the script end
      // even if an assertion leaves the test before the release.
      released.wait_for(std::chrono::seconds(10));
      if (!SendAll(fd, HttpAnswer("200 OK"))) return;
    }
  });
  const hostkit_pingback_stats before = Stats();
  ASSERT_EQ(push_pingback(Report(server, 0).c_str()), 0);
  // Report 0 has to be out of the queue and in flight before it is filled. Otherwise it could take
  // up a place and be dropped as the oldest one.
  ASSERT_TRUE(recorder.WaitForCount(1, std::chrono::seconds(5)));

  constexpr int kOverflow = 10;
  constexpr int kLast = HOSTKIT_PINGBACK_QUEUE_LIMIT + kOverflow;
  for (int n = 1; n <= kLast; ++n) ASSERT_EQ(push_pingback(Report(server, n).c_str()), 0);
  // Reports 1 to limit + 10 are pushed behind report 0, and the queue holds only the limit, so the
  // oldest ten, 1 to 10, are lost.
  EXPECT_EQ(Stats().dropped - before.dropped, std::uint64_t{kOverflow});
  release.set_value();
  ASSERT_EQ(hostkit_flush_pingbacks(10000), 0);

  const std::vector<ScriptedRequest> requests = recorder.Requests();
  ASSERT_EQ(requests.size(), HOSTKIT_PINGBACK_QUEUE_LIMIT + 1u);
  EXPECT_EQ(requests[0].RequestLine(), ReportLine(0));
  for (int n = kOverflow + 1; n <= kLast; ++n) {
    // Report 0 sits at index 0 and the survivors follow without a gap: n = 11 is at index 1, and n
    // = kLast at index HOSTKIT_PINGBACK_QUEUE_LIMIT.
    ASSERT_EQ(requests[n - kOverflow].RequestLine(), ReportLine(n));
  }
  const hostkit_pingback_stats after = Stats();
  // Dropped reports still count as queued, so this covers all kLast + 1 pushes, while sent leaves
  // out the ten lost ones.
  EXPECT_EQ(after.queued - before.queued, kLast + 1u);
  EXPECT_EQ(after.sent - before.sent, HOSTKIT_PINGBACK_QUEUE_LIMIT + 1u);
  EXPECT_EQ(after.failed, before.failed);
}

// A fresh process pushes reports and leaves main at once.
struct ExitCase {
  const char* name;
  bool silentServer;
  int reports;
  bool flushFirst;
};

const ExitCase kExitCases[] = {
    {"PendingReportsGoOut", false, 5, false},
    {"SilentServerDoesNotHoldExit", true, 3, false},
    {"IdleSender", false, 1, true},
};

void PrintTo(const ExitCase& c, std::ostream* out) {
  *out << c.name;
}

class HostkitPingbackExit : public ::testing::TestWithParam<ExitCase> {};

// The probe's counters live in its own process, so the test relies on its exit code and on what
// the server received. Exit code 2 would mean a refused push and 3 a flush that did not finish.
TEST_P(HostkitPingbackExit, ProcessEndsNormally) {
  const ExitCase& c = GetParam();
  RequestRecorder recorder;
  // The explicit Script gives both branches of the conditional one common type.
  ScriptedServer server(c.silentServer ? ScriptedServer::Script(WaitForPeerClose)
                                       : AnswerOk(recorder));
  std::vector<std::string> argv{HOSTKIT_EXIT_PROBE};
  if (c.flushFirst) argv.push_back("--flush");
  for (int n = 0; n < c.reports; ++n) argv.push_back(Report(server, n));
  ChildProcess probe;
  ASSERT_TRUE(probe.Start(argv));

  // The exit grace is about two seconds; a process still there well after it hangs.
  const std::optional<int> status = probe.Wait(std::chrono::seconds(6));
  ASSERT_TRUE(status) << "still running at exit";
  EXPECT_EQ(ExitCodeOf(*status), 0) << "wait status " << *status;
  // The silent server records nothing, so for it the timely, normal exit is the whole check.
  if (c.silentServer) return;
  const std::vector<ScriptedRequest> requests = recorder.Requests();
  ASSERT_EQ(requests.size(), std::size_t(c.reports));
  for (int n = 0; n < c.reports; ++n) EXPECT_EQ(requests[n].RequestLine(), ReportLine(n));
}

INSTANTIATE_TEST_SUITE_P(Cases, HostkitPingbackExit, ::testing::ValuesIn(kExitCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
