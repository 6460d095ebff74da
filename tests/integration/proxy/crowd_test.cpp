// Viewers who arrive while the first ones still download: each behind a `strumio proxy`
// of its own (own cache, own share client), nginx as the origin held to 2 MiB/s a
// connection, the reference tracker.

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "integration/origin/origin_world.h"
#include "proxy_process.h"

namespace strumio::test {
namespace {

using namespace std::chrono_literals;

// Body bytes nginx sent for path, summed over its access log (the combined format).
uint64_t OriginBodyBytes(const std::filesystem::path& log, const std::string& path) {
  std::ifstream in(log);
  uint64_t total = 0;
  for (std::string line; std::getline(in, line);) {
    if (line.find(" " + path + " ") == std::string::npos) continue;
    // ... "GET /path HTTP/1.1" status bytes "referer" ...
    const size_t quote = line.find("\" ", line.find(" HTTP/"));
    if (quote == std::string::npos) continue;
    std::istringstream fields(line.substr(quote + 2));
    int status = 0;
    uint64_t bytes = 0;
    if (fields >> status >> bytes) total += bytes;
  }
  return total;
}

TEST(Crowd, ViewersArrivingDuringTheFirstDownloadTakeMostOfItFromPeers) {
  OriginWorld world("limit_rate 2m;\n");
  ASSERT_TRUE(world.Start());
  const std::string video = VideoBytes(8 << 20, 83);
  const std::string url = world.Publish("crowd.mp4", video);
  constexpr int kViewers = 4;
  std::vector<ProxyProcess> proxies(kViewers);
  for (int i = 0; i < kViewers; ++i)
    ASSERT_TRUE(proxies[i].Start({"--uid", "crowd-test-user-" + std::to_string(i)}));

  std::vector<RawResponse> responses(kViewers);
  std::vector<std::thread> viewers;
  for (int i = 0; i < kViewers; ++i) {
    viewers.emplace_back([&, i] { responses[i] = Exchange(proxies[i].Port(), ProxyGet(url), 60s); });
    std::this_thread::sleep_for(1500ms);
  }
  for (std::thread& viewer : viewers) viewer.join();

  uint64_t received = 0;
  for (int i = 0; i < kViewers; ++i) {
    ASSERT_TRUE(responses[i].complete) << i << responses[i].header << proxies[i].Output();
    EXPECT_TRUE(responses[i].body == video) << "viewer " << i << "'s copy differs";
    std::map<std::string, uint64_t> counts = proxies[i].StatusAfter(1);
    const uint64_t fromPeers = counts["peer_direct_bytes"] + counts["peer_relayed_bytes"];
    received += counts["origin_bytes"] + fromPeers;
    if (i == 0) {
      EXPECT_EQ(fromPeers, 0u) << "nobody held anything before the first viewer";
    } else {
      EXPECT_GT(fromPeers, video.size() / 2)
          << "viewer " << i << ": origin " << counts["origin_bytes"] << ", peers " << fromPeers
          << "\n" << proxies[i].Output();
    }
  }
  // The origin's own count: the later viewers fetched little of it again, and asked for
  // no body they did not read.
  const uint64_t origin = OriginBodyBytes(world.Nginx().AccessLogPath(), "/crowd.mp4");
  EXPECT_LT(origin, video.size() + video.size() / 2) << "origin sent " << origin << " of " << received;
}

// The viewer ahead leaves mid-video (its proxy and share client killed, so nothing tells
// the tracker): the one following it gets the rest from the origin, byte for byte.
TEST(Crowd, AFollowerWhoseViewerAheadLeavesFinishesFromTheOrigin) {
  OriginWorld world("limit_rate 2m;\n");
  ASSERT_TRUE(world.Start());
  const std::string video = VideoBytes(10 << 20, 89);
  const std::string url = world.Publish("left.mp4", video);
  ProxyProcess ahead, follower;
  ASSERT_TRUE(ahead.Start({"--uid", "crowd-test-ahead"}));
  ASSERT_TRUE(follower.Start({"--uid", "crowd-test-follower"}));

  std::thread first([&] { Exchange(ahead.Port(), ProxyGet(url), 60s); });
  std::this_thread::sleep_for(1500ms);
  RawResponse followed;
  std::thread second([&] { followed = Exchange(follower.Port(), ProxyGet(url), 60s); });
  std::this_thread::sleep_for(1000ms);
  ahead.Stop(SIGKILL);
  first.join();
  second.join();

  ASSERT_TRUE(followed.complete) << followed.header << follower.Output();
  EXPECT_TRUE(followed.body == video) << followed.body.size() << " bytes";
  std::map<std::string, uint64_t> counts = follower.StatusAfter(1);
  const uint64_t fromPeers = counts["peer_direct_bytes"] + counts["peer_relayed_bytes"];
  EXPECT_GT(fromPeers, 0u) << "it followed the viewer ahead while there was one";
  EXPECT_GT(counts["origin_bytes"], 0u);
  EXPECT_EQ(counts["origin_bytes"] + fromPeers, video.size()) << "each byte fetched once";
}

// The only holder serves slower than the origin: each fragment it cannot bring by its
// deadline is finished by the origin's ranges, and what the holder brought is kept, so
// hardly a byte is fetched twice (only what the holder brought while a range was under
// way), and the follower counts every byte the origin sent.
TEST(Crowd, APeerTooSlowForTheDeadlineLeavesOnlyItsMissingBlocksToTheOrigin) {
  OriginWorld world("limit_rate 2m;\n");
  ASSERT_TRUE(world.Start());
  const std::string video = VideoBytes(8 << 20, 101);
  const std::string url = world.Publish("slow.mp4", video);
  const char* inherited = std::getenv("STRUMIO_CONFIG");
  ASSERT_NE(inherited, nullptr);
  std::ifstream settings(inherited);
  const std::string lines((std::istreambuf_iterator<char>(settings)), std::istreambuf_iterator<char>());
  ProxyProcess holder, follower;
  holder.ownSettings = lines + "\nuploadLimit = 700\n";
  ASSERT_TRUE(holder.Start({"--uid", "crowd-test-slow-holder"}));
  ASSERT_TRUE(follower.Start({"--uid", "crowd-test-slow-follower"}));
  const RawResponse first = Exchange(holder.Port(), ProxyGet(url), 60s);
  ASSERT_TRUE(first.complete && first.body == video) << first.header << holder.Output();
  ASSERT_TRUE(world.AwaitPeersForEveryFragment(video, 20s));
  const uint64_t before = OriginBodyBytes(world.Nginx().AccessLogPath(), "/slow.mp4");

  const RawResponse followed = Exchange(follower.Port(), ProxyGet(url), 60s);
  ASSERT_TRUE(followed.complete) << followed.header << follower.Output();
  EXPECT_TRUE(followed.body == video) << followed.body.size() << " bytes";
  std::map<std::string, uint64_t> counts = follower.StatusAfter(1);
  const uint64_t fromPeers = counts["peer_direct_bytes"] + counts["peer_relayed_bytes"];
  EXPECT_GT(fromPeers, video.size() / 8) << "the holder's blocks were kept";
  EXPECT_GT(counts["origin_bytes"], video.size() / 8) << "the origin finished what was late";
  EXPECT_GE(counts["origin_bytes"] + fromPeers, video.size());
  EXPECT_LE(counts["origin_bytes"] + fromPeers, video.size() + video.size() / 16)
      << "little fetched twice";
  EXPECT_EQ(OriginBodyBytes(world.Nginx().AccessLogPath(), "/slow.mp4") - before,
            counts["origin_bytes"])
      << "the origin sent only the ranges the follower counts";
}

// A request that could follow asks the origin for its header with HEAD; an origin that
// refuses HEAD is asked again with the proxy's GET, whose answer alone the proxy sees.
TEST(Crowd, AnOriginThatRefusesHeadServesByItsGetAlone) {
  OriginWorld world("limit_rate 4m;\nif ($request_method = HEAD) { return 405; }\n");
  ASSERT_TRUE(world.Start());
  const std::string video = VideoBytes(6 << 20, 97);
  const std::string url = world.Publish("nohead.mp4", video);
  ProxyProcess first, second;
  ASSERT_TRUE(first.Start({"--uid", "crowd-test-first"}));
  ASSERT_TRUE(second.Start({"--uid", "crowd-test-second"}));
  const RawResponse a = Exchange(first.Port(), ProxyGet(url), 60s);
  ASSERT_TRUE(a.complete && a.body == video) << a.header << first.Output();
  ASSERT_TRUE(world.AwaitPeersForEveryFragment(video, 20s));

  const RawResponse b = Exchange(second.Port(), ProxyGet(url), 60s);
  ASSERT_TRUE(b.complete) << b.header << second.Output();
  EXPECT_EQ(b.status, 200) << b.header;
  EXPECT_EQ(b.header.find("405"), std::string::npos) << b.header;
  EXPECT_TRUE(b.body == video) << b.body.size() << " bytes";
}

}  // namespace
}  // namespace strumio::test
