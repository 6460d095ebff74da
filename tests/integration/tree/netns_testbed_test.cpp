// The namespace test bed itself: public hosts meet on the bridge, a host behind a NAT
// router reaches them from the router's address, and nothing reaches it unasked.

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "support/netns_testbed.h"
#include "support/temp_dir.h"
#include "support/tracker_process.h"

namespace strumio::test {
namespace {

// Both hosts run the same program on the same port, so the requests in the two directions differ
// in which side of the router opens the connection.
TEST(NetnsTestbed, NatHidesTheHostsBehindItsRouter) {
  const std::string why = NetnsTestbed::Unavailable();
  if (!why.empty()) GTEST_SKIP() << why;
  TempDir dir("netns-bed");
  NetnsTestbed bed;
  const std::string server = bed.AddHost("server");
  const std::string router = bed.AddNatRouter("nat");
  const std::string inside = bed.AddHostBehind("nat", "inside");
  ASSERT_FALSE(server.empty() || router.empty() || inside.empty()) << bed.Error();

  for (const auto& [host, address] : {std::pair{"server", server}, std::pair{"inside", inside}}) {
    ChildProcess::Options options;
    options.outputPath = (dir.Path() / (std::string(host) + ".out")).string();
    bed.Run(host,
            {TrackerProcess::Program(), "--http", address + ":8060", "--db",
             ":memory:", "--probe-port", "0", "--announce-port", "0"},
            options);
  }
  std::string answer;
  // Serves as the wait for the server and as the check of the outward path. It is bounded by 100
  // tries, not by time: each one pauses 50 ms and may spend up to 2 seconds in curl.
  for (int i = 0; i < 100 && answer.find("\"reports\"") == std::string::npos; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    bed.Exec("inside", "curl -s --max-time 2 http://" + server + ":8060/stats", &answer);
  }
  EXPECT_NE(answer.find("\"reports\""), std::string::npos) << answer;
  std::string refused;
  // The time limit matters here: packets that are dropped without a reply would otherwise keep
  // curl waiting, while now it gives up with a non-zero code.
  EXPECT_NE(bed.Exec("server", "curl -s --max-time 2 http://" + inside + ":8060/stats", &refused),
            0)
      << refused;
  // The loss rule drops everything a host receives at 100 %, nothing at 0 %.
  ASSERT_TRUE(bed.SetLoss("server", 100));
  EXPECT_NE(bed.Exec("inside", "curl -s --max-time 1 http://" + server + ":8060/stats"), 0);
  // The same request works again once the loss is removed, so the failure before it came from the
  // rule and not from a dead server.
  ASSERT_TRUE(bed.SetLoss("server", 0));
  EXPECT_EQ(bed.Exec("inside", "curl -s --max-time 2 http://" + server + ":8060/stats"), 0);
}

TEST(NetnsTestbed, DelayHoldsEveryPacketOfTheHostsLink) {
  const std::string why = NetnsTestbed::DelayUnavailable();
  if (!why.empty()) GTEST_SKIP() << why;
  TempDir dir("netns-bed");
  NetnsTestbed bed;
  const std::string server = bed.AddHost("server");
  const std::string client = bed.AddHost("client");
  ASSERT_FALSE(server.empty() || client.empty()) << bed.Error();
  // Set before the server starts, so its first answer is already delayed.
  ASSERT_TRUE(bed.SetDelay("server", 40, 5)) << bed.Error();
  ChildProcess::Options options;
  options.outputPath = (dir.Path() / "server.out").string();
  bed.Run("server",
          {TrackerProcess::Program(), "--http", server + ":8060", "--db", ":memory:",
           "--probe-port", "0", "--announce-port", "0"},
          options);
  // A connect is one round trip: out through the delayed link and back through it.
  std::string connect;
  for (int i = 0; i < 100 && connect.empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    bed.Exec("client",
             "curl -s -o /dev/null --max-time 2 -w %{time_connect} http://" + server + ":8060/stats",
             &connect);
    // curl prints 0.000000 when no connection was made. Clearing it keeps the loop trying;
    // otherwise a server that is still starting would end the loop with a time below the bound.
    if (connect == "0.000000") connect.clear();
  }
  // Must come before std::stod, which throws on an empty string.
  ASSERT_FALSE(connect.empty()) << "the delayed host never answered";
  // With a delay of 40 ms and a variation of 5 ms, one pass takes at least 40 - 5 = 35 ms, so the
  // round trip takes at least 0.070 s.
  EXPECT_GE(std::stod(connect), 2 * 0.035) << connect;
}

}  // namespace
}  // namespace strumio::test
