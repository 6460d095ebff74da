// Whole requests with both sides: nginx as the origin, share clients as `strumio share`
// processes and the reference tracker, on loopback.

#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "peer_world.h"
#include "strumio/strumio.h"
#include "support/nginx_server.h"
#include "support/scripted_server.h"

namespace strumio::test {
namespace {

using namespace std::chrono_literals;

constexpr size_t kVideoSize = 64 * 1048576;
// The fault cases need no more than a few fragments to show what they show.
constexpr size_t kShortVideoSize = 16 * 1048576;

using Report = std::vector<std::pair<std::string, std::string>>;

std::string ValueOf(const Report& report, const std::string& key) {
  for (const auto& [name, value] : report)
    if (name == key) return value;
  return "(missing)";
}

std::vector<std::string> LinesOf(const std::filesystem::path& file) {
  std::ifstream in(file);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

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

// Writes the video where nginx serves path.
void ServeVideo(const TempDir& root, const std::string& path, const TestVideo& video) {
  const std::filesystem::path file = root.Path() / path.substr(1);
  std::filesystem::create_directories(file.parent_path());
  std::ofstream(file, std::ios::binary) << video.bytes;
}

void SetPeerNumber(const PeerWorld& world, int peerNumber) {
  std::ofstream(world.dir.Path() / "strumio.conf", std::ios::app)
      << "peerNumber = " << peerNumber << "\n";
}

// nginx serving one short video at path, and three share clients holding it, listed for
// every fragment.
struct ServedVideo {
  struct Options {
    std::string path;
    uint32_t seed = 0;
    std::string serverConfig;
    std::string httpConfig;
    std::string shareSettings;
    int peerNumber = 20;
    // The digest published for fragment 0 in place of its own.
    std::string firstDigest;
  };

  ::testing::AssertionResult Start(const Options& options) {
    NginxServer::Options nginx;
    nginx.documentRoot = root.Path();
    nginx.serverConfig = options.serverConfig;
    nginx.httpConfig = options.httpConfig;
    origin = std::make_unique<NginxServer>(nginx);
    if (auto started = origin->Start(); !started) return started;
    video = MakeVideo(origin->Url(options.path), kShortVideoSize, options.seed);
    request = Get(*origin, options.path);
    ServeVideo(root, options.path, video);
    TestVideo published = video;
    if (!options.firstDigest.empty()) published.md5s[0] = options.firstDigest;
    if (auto started = world.Start(3, published, options.shareSettings); !started) return started;
    if (!world.WaitListed(video, 3)) return ::testing::AssertionFailure() << "peers not listed";
    SetPeerNumber(world, options.peerNumber);
    return ::testing::AssertionSuccess();
  }

  TempDir root{"strumio-origin"};
  std::unique_ptr<NginxServer> origin;
  TestVideo video;
  std::string request;
  PeerWorld world;
};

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
    ServeVideo(root, c.path, video);
    PeerWorld world;
    ASSERT_TRUE(world.Start(3, video));
    ASSERT_TRUE(world.WaitListed(video, 3));
    SetPeerNumber(world, c.peerNumber);
    const Received got = world.FetchWithOrigin(video.url, Get(origin, c.path), 120s);
    ASSERT_TRUE(got.ended);
    EXPECT_TRUE(SameBytes(got.body, video.bytes));
    EXPECT_EQ(got.ends, 1) << got.endCalls;
    EXPECT_EQ(got.bytesAfterEnd, 0u);
    // What each side brought, as the collector got it: together the video, once.
    const std::vector<Report> downloads = world.AwaitReports("/video_download.gif", 1, 5s);
    ASSERT_EQ(downloads.size(), 1u);
    EXPECT_EQ(ValueOf(downloads[0], "strategy"), c.name);
    const std::string httpSize = ValueOf(downloads[0], "httpsize");
    const std::string udpSize = ValueOf(downloads[0], "udpsize");
    std::printf("%s: httpsize=%s udpsize=%s\n", c.name, httpSize.c_str(), udpSize.c_str());
    EXPECT_EQ(httpSize, std::to_string(Count(got.sources, "origin")));
    EXPECT_EQ(udpSize, std::to_string(Count(got.sources, "direct") + Count(got.sources, "relayed")));
    // Both sides count what they received: they cover the video, and where they meet
    // both may have fetched the meeting fragment, no more than that one.
    const int64_t received = std::stoll(httpSize) + std::stoll(udpSize);
    EXPECT_GE(received, static_cast<int64_t>(kVideoSize));
    EXPECT_LE(received, static_cast<int64_t>(kVideoSize + 2097152));
    EXPECT_NE(got.header.find("200 OK"), std::string::npos);
    const int64_t fromOrigin = Count(got.sources, "origin");
    std::printf("%s: %s", c.name, got.sources.c_str());
    EXPECT_LT(fromOrigin, static_cast<int64_t>(kVideoSize)) << "the peers brought nothing";
  }
}

// Share clients that send less than the peers' side needs: the UDP-only download gives up,
// reports the change and HTTP goes on from the byte the proxy has, with a Range line.
TEST(CombinedDownload, SlowPeersHandUdpOnlyOverToHttpAtTheDeliveredByte) {
  ServedVideo served;
  // 3 x 10 KiB/s is below the 50 KiB/s the peers' side must reach; above a peer number
  // of 2 this URL goes to the peers alone.
  ServedVideo::Options options;
  options.path = "/youku/slow.flv";
  options.seed = 92;
  options.serverConfig = "access_log ranges.log ranges;";
  options.httpConfig = "log_format ranges '$status $http_range';";
  options.shareSettings = "uploadLimit = 10\n";
  options.peerNumber = 2;
  ASSERT_TRUE(served.Start(options));
  const TestVideo& video = served.video;
  PeerWorld& world = served.world;
  // Fragment 0 is in the request's own cache already, so the proxy has its 2 MiB before
  // the peers are found too slow.
  const std::filesystem::path cache = world.dir.Path() / "cache1";
  std::filesystem::create_directories(cache);
  std::ofstream(cache / video.md5s[0], std::ios::binary) << video.fragments[0];
  const Received got = world.FetchWithOrigin(video.url, served.request, 60s);
  ASSERT_TRUE(got.ended);
  EXPECT_TRUE(SameBytes(got.body, video.bytes));
  EXPECT_EQ(got.ends, 1) << got.endCalls;
  EXPECT_EQ(got.bytesAfterEnd, 0u);
  EXPECT_NE(got.header.find("200 OK"), std::string::npos);

  const std::vector<Report> changes = world.AwaitReports("/video_change.gif", 1, 5s);
  ASSERT_EQ(changes.size(), 1u);
  EXPECT_EQ(ValueOf(changes[0], "strategy"), "UDP Only");
  EXPECT_EQ(ValueOf(changes[0], "url"), video.url);
  EXPECT_EQ(ValueOf(changes[0], "peer"), "3");
  const std::vector<Report> downloads = world.AwaitReports("/video_download.gif", 1, 5s);
  ASSERT_EQ(downloads.size(), 1u);
  EXPECT_EQ(ValueOf(downloads[0], "response"), "206");

  // The first request, stopped before its body, then the continuation from byte N, which
  // is where the proxy's bytes ended: its length is the rest of the video.
  std::vector<std::string> ranges;
  ASSERT_TRUE(WaitFor(5s, [&] {
    ranges = LinesOf(served.origin->AccessLogPath().parent_path() / "ranges.log");
    return ranges.size() >= 2;
  }));
  ASSERT_EQ(ranges.size(), 2u);
  EXPECT_EQ(ranges[0], "200 -");
  const std::string prefix = "206 bytes=";
  ASSERT_EQ(ranges[1].rfind(prefix, 0), 0u) << ranges[1];
  ASSERT_EQ(ranges[1].back(), '-') << ranges[1];
  const int64_t from = std::stoll(ranges[1].substr(prefix.size()));
  EXPECT_EQ(from, 2097152);
  EXPECT_EQ(from + std::stoll(ValueOf(downloads[0], "contentlength")),
            static_cast<int64_t>(kShortVideoSize));
  std::printf("continued from byte %lld as %s: %s", static_cast<long long>(from),
              ValueOf(downloads[0], "strategy").c_str(), got.sources.c_str());
}

// A metafile whose digest for fragment 0 is not what the origin sends: the collector gets
// the error-metafile report and HTTP finishes the video alone.
TEST(CombinedDownload, AMetafileTheOriginContradictsIsReportedAndHttpFinishes) {
  const std::string wrong = "0123456789ABCDEF0123456789ABCDEF";
  ServedVideo served;
  ServedVideo::Options options;
  options.path = "/v/wrong.flv";
  options.seed = 93;
  options.firstDigest = wrong;
  ASSERT_TRUE(served.Start(options));
  const TestVideo& video = served.video;
  PeerWorld& world = served.world;
  const Received got = world.FetchWithOrigin(video.url, served.request, 60s);
  ASSERT_TRUE(got.ended);
  EXPECT_TRUE(SameBytes(got.body, video.bytes));
  EXPECT_EQ(got.ends, 1) << got.endCalls;
  EXPECT_EQ(got.bytesAfterEnd, 0u);

  const std::vector<Report> errors = world.AwaitReports("/video_errormetafile.gif", 1, 5s);
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(ValueOf(errors[0], "url"), video.url);
  EXPECT_EQ(ValueOf(errors[0], "index"), "0");
  EXPECT_EQ(ValueOf(errors[0], "httpmd5"), video.md5s[0]);
  EXPECT_EQ(ValueOf(errors[0], "udpmd5"), wrong);
  std::printf("%s", got.sources.c_str());
}

// An origin whose first answer closes after 5 MiB of the announced 16 and which serves
// byte ranges afterwards: the request continues with a Range line at the byte the proxy
// has, and the proxy gets the video once.
TEST(CombinedDownload, AnOriginClosingMidBodyIsContinuedAtTheByteReached) {
  const std::string path = "/v/early.flv";
  TestVideo video = MakeVideo("", kShortVideoSize, 94);
  std::mutex rangesLock;
  std::vector<std::string> ranges;
  ScriptedServer origin([&](int fd) {
    const std::optional<std::string> header = ReadRequestHeader(fd);
    if (!header) return;
    const std::string range = HeaderField(*header, "Range").value_or("");
    {
      std::lock_guard guard(rangesLock);
      ranges.push_back(range);
    }
    const std::string prefix = "bytes=";
    if (range.rfind(prefix, 0) != 0) {
      SendAll(fd, "HTTP/1.1 200 OK\r\nContent-Type: video/x-flv\r\nContent-Length: " +
                      std::to_string(video.bytes.size()) + "\r\n\r\n");
      SendAll(fd, std::string_view(video.bytes).substr(0, 5 * 1048576));
      return;
    }
    const size_t from = std::stoull(range.substr(prefix.size()));
    if (from >= video.bytes.size()) return;
    SendAll(fd, "HTTP/1.1 206 Partial Content\r\nContent-Type: video/x-flv\r\nContent-Range: "
                "bytes " + std::to_string(from) + "-" + std::to_string(video.bytes.size() - 1) +
                    "/" + std::to_string(video.bytes.size()) +
                    "\r\nContent-Length: " + std::to_string(video.bytes.size() - from) +
                    "\r\n\r\n");
    SendAll(fd, std::string_view(video.bytes).substr(from));
  });
  video.url = origin.Url(path);
  PeerWorld world;
  ASSERT_TRUE(world.Start(3, video));
  ASSERT_TRUE(world.WaitListed(video, 3));
  SetPeerNumber(world, 20);
  const std::string request = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" +
                              std::to_string(origin.Port()) + "\r\nAccept: */*\r\n\r\n";
  const Received got = world.FetchWithOrigin(video.url, request, 60s);
  ASSERT_TRUE(got.ended);
  EXPECT_TRUE(SameBytes(got.body, video.bytes));
  EXPECT_EQ(got.ends, 1) << got.endCalls;
  EXPECT_EQ(got.bytesAfterEnd, 0u);
  const std::vector<Report> changes = world.AwaitReports("/video_change.gif", 1, 5s);
  EXPECT_EQ(changes.size(), 1u);
  origin.Stop();
  EXPECT_EQ(ranges, (std::vector<std::string>{"", "bytes=5242880-"}));
  std::printf("%s", got.sources.c_str());
}

// Every share client killed while the request runs: HTTP finishes it.
TEST(CombinedDownload, HttpFinishesWhenEverySharePeerIsKilledMidRequest) {
  ServedVideo served;
  // About 4 s for the whole video over HTTP, and slowed share clients: the peers still
  // hold work for this request when they die.
  ServedVideo::Options options;
  options.path = "/v/killed.flv";
  options.seed = 95;
  options.serverConfig = "limit_rate 4m;";
  options.shareSettings = "uploadLimit = 300\n";
  ASSERT_TRUE(served.Start(options));
  const TestVideo& video = served.video;
  PeerWorld& world = served.world;
  Received got;
  std::thread fetch([&] { got = world.FetchWithOrigin(video.url, served.request, 60s); });
  std::this_thread::sleep_for(1500ms);
  for (const auto& peer : world.peers) ::kill(peer->Pid(), SIGKILL);
  fetch.join();
  for (const auto& peer : world.peers) peer->Stop();
  ASSERT_TRUE(got.ended);
  EXPECT_TRUE(SameBytes(got.body, video.bytes));
  EXPECT_EQ(got.ends, 1) << got.endCalls;
  EXPECT_EQ(got.bytesAfterEnd, 0u);
  std::printf("%s", got.sources.c_str());
}

}  // namespace
}  // namespace strumio::test
