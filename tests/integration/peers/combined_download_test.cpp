// Whole requests with both sides: nginx as the origin, share clients as `strumio share`
// processes and the reference tracker, on loopback.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>

#include "peer_world.h"
#include "strumio/strumio.h"
#include "support/nginx_server.h"

namespace strumio::test {
namespace {

using namespace std::chrono_literals;

constexpr size_t kVideoSize = 64 * 1048576;

::testing::AssertionResult SameBytes(const std::string& got, const std::string& expected) {
  if (got.size() != expected.size())
    return ::testing::AssertionFailure() << got.size() << " bytes instead of " << expected.size();
  const auto [at, _] = std::mismatch(got.begin(), got.end(), expected.begin());
  if (at != got.end())
    return ::testing::AssertionFailure() << "first wrong byte at " << (at - got.begin());
  return ::testing::AssertionSuccess();
}

// The "origin=N peers=M" counts of the sources line.
int64_t Count(const std::string& sources, const std::string& name) {
  const size_t at = sources.find(name + "=");
  return at == std::string::npos ? -1 : std::stoll(sources.substr(at + name.size() + 1));
}

std::string Get(const NginxServer& origin, const std::string& path) {
  return "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(origin.Port()) +
         "\r\nAccept: */*\r\n\r\n";
}

TEST(CombinedDownload, HttpAndUdpMeetsAndUdpOnlyServesTheWholeVideo) {
  TempDir root("strumio-origin");
  NginxServer::Options options;
  options.documentRoot = root.Path();
  NginxServer origin(options);
  ASSERT_TRUE(origin.Start());
  struct Case {
    const char* name;
    const char* path;
    int peerNumber;
  };
  // Three share clients are no more than 20 peers: both sides; above a peer number of 2,
  // with a URL of the family peers serve alone: the peers only.
  const Case cases[] = {{"Http and Udp", "/v/combined.flv", 20},
                        {"UDP Only", "/youku/alone.flv", 2}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const TestVideo video = MakeVideo(origin.Url(c.path), kVideoSize, 91);
    const std::filesystem::path file = root.Path() / std::string(c.path).substr(1);
    std::filesystem::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary) << video.bytes;
    PeerWorld world;
    ASSERT_TRUE(world.Start(3, video));
    ASSERT_TRUE(world.WaitListed(video, 3));
    std::ofstream(world.dir.Path() / "strumio.conf", std::ios::app)
        << "peerNumber = " << c.peerNumber << "\n";
    const Received got = world.FetchWithOrigin(video.url, Get(origin, c.path), 120s);
    ASSERT_TRUE(got.ended);
    EXPECT_TRUE(SameBytes(got.body, video.bytes));
    EXPECT_NE(got.header.find("200 OK"), std::string::npos);
    const int64_t fromOrigin = Count(got.sources, "origin");
    std::printf("%s: %s", c.name, got.sources.c_str());
    EXPECT_LT(fromOrigin, static_cast<int64_t>(kVideoSize)) << "the peers brought nothing";
  }
}

}  // namespace
}  // namespace strumio::test
