// Whole requests with both sides: nginx as the origin, share clients as `strumio share`
// processes and the reference tracker, on loopback.

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/url_encoding.h"
#include "hostkit/hostkit.h"
#include "peer_world.h"
#include "strumio/strumio.h"
#include "support/child_process.h"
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

// The "origin=N peers=M" counts of the sources line.
int64_t Count(const std::string& sources, const std::string& name) {
  const size_t at = sources.find(name + "=");
  return at == std::string::npos ? -1 : std::stoll(sources.substr(at + name.size() + 1));
}

std::string Get(uint16_t port, const std::string& path) {
  return "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
         "\r\nAccept: */*\r\n\r\n";
}

// The proxy got expected, with one end of body and nothing after it.
::testing::AssertionResult OnceAndWhole(const Received& got, const std::string& expected) {
  if (!got.ended) return ::testing::AssertionFailure() << "the body never ended";
  if (auto same = SameBytes(got.body, expected); !same) return same;
  if (got.ends != 1) return ::testing::AssertionFailure() << got.ends << " ends:" << got.endCalls;
  if (got.bytesAfterEnd != 0)
    return ::testing::AssertionFailure() << got.bytesAfterEnd << " bytes after the end";
  return ::testing::AssertionSuccess();
}

// Writes the video where nginx serves path.
void ServeVideo(const TempDir& root, const std::string& path, const TestVideo& video) {
  const std::filesystem::path file = root.Path() / path.substr(1);
  std::filesystem::create_directories(file.parent_path());
  std::ofstream(file, std::ios::binary) << video.bytes;
}

// The files of the cache the world's last request used, by name with their sizes.
std::map<std::string, uint64_t> CacheListing(const PeerWorld& world) {
  std::map<std::string, uint64_t> files;
  const std::filesystem::path cache = world.dir.Path() / ("cache" + std::to_string(world.caches));
  if (!std::filesystem::exists(cache)) return files;
  for (const auto& entry : std::filesystem::directory_iterator(cache))
    if (entry.is_regular_file()) files[entry.path().filename().string()] = entry.file_size();
  return files;
}

// The tracker's answer to a metafile query for a key URL.
std::string MetafileAnswer(const PeerWorld& world, const std::string& keyUrl) {
  char* content = nullptr;
  uint32_t length = 0;
  std::string answer;
  const std::string url =
      world.tracker.Url("/getmetabyurl.php?list=" + UrlComponentEncode(keyUrl + "\r\n"));
  if (get_http_content(url.c_str(), &content, &length, 0, 0) == 0) answer.assign(content, length);
  free_http_content_buf(content);
  return answer;
}

// These cases are the strategies of a metafile published whole, without following the
// viewers ahead fragment by fragment.
void SetPeerNumber(const PeerWorld& world, int peerNumber) {
  std::ofstream(world.dir.Path() / "strumio.conf", std::ios::app)
      << "peerNumber = " << peerNumber << "\nprogressive = 0\n";
}

// Three share clients holding the video, listed for every fragment, and the library's
// peer number. firstDigest, when given, is published for fragment 0 in place of its own.
::testing::AssertionResult StartPeers(PeerWorld& world, const TestVideo& video,
                                      const std::string& shareSettings, int peerNumber,
                                      const std::string& firstDigest = "") {
  TestVideo published = video;
  if (!firstDigest.empty()) published.md5s[0] = firstDigest;
  if (auto started = world.Start(3, published, shareSettings); !started) return started;
  if (!world.WaitListed(video, 3)) return ::testing::AssertionFailure() << "peers not listed";
  SetPeerNumber(world, peerNumber);
  return ::testing::AssertionSuccess();
}

// nginx serving one video at path, and three share clients holding it, listed for every
// fragment.
struct ServedVideo {
  struct Options {
    std::string path;
    uint32_t seed = 0;
    size_t size = kShortVideoSize;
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
    video = MakeVideo(origin->Url(options.path), options.size, options.seed);
    request = Get(origin->Port(), options.path);
    ServeVideo(root, options.path, video);
    return StartPeers(world, video, options.shareSettings, options.peerNumber,
                      options.firstDigest);
  }
  // One request for the video as a proxy passes it.
  Received Fetch(std::chrono::seconds limit) {
    return world.FetchWithOrigin(video.url, request, limit);
  }

  TempDir root{"strumio-origin"};
  std::unique_ptr<NginxServer> origin;
  TestVideo video;
  std::string request;
  PeerWorld world;
};

TEST(CombinedDownload, HttpAndUdpMeetsAndUdpOnlyServesTheWholeVideo) {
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
    ServedVideo served;
    ServedVideo::Options options;
    options.path = c.path;
    options.seed = 91;
    options.size = kVideoSize;
    options.peerNumber = c.peerNumber;
    ASSERT_TRUE(served.Start(options));
    PeerWorld& world = served.world;
    const Received got = served.Fetch(120s);
    ASSERT_TRUE(OnceAndWhole(got, served.video.bytes));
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

// ffmpeg's few seconds of a noisy test picture (every frame large, so they make several
// fragments) in the container that out's codec arguments give.
::testing::AssertionResult MakeClip(const std::filesystem::path& out,
                                    const std::vector<std::string>& codec) {
  std::vector<std::string> argv = {"/usr/bin/ffmpeg", "-v", "error", "-y", "-f", "lavfi",
                                   "-i", "testsrc=s=320x240:r=25:d=4", "-vf",
                                   "noise=alls=60:allf=t", "-g", "25", "-q:v", "3"};
  argv.insert(argv.end(), codec.begin(), codec.end());
  argv.push_back(out.string());
  ChildProcess::Options options;
  options.outputPath = out.string() + ".log";
  ChildProcess ffmpeg;
  std::string error;
  if (!ffmpeg.Start(argv, options, &error)) return ::testing::AssertionFailure() << error;
  const std::optional<int> status = ffmpeg.Wait(60s);
  if (!status || !WIFEXITED(*status) || WEXITSTATUS(*status) != 0)
    return ::testing::AssertionFailure() << "ffmpeg: " << ReadText(options.outputPath);
  return ::testing::AssertionSuccess();
}

// What nginx answers for url, as curl saves it.
std::string Reference(const std::string& url, const std::filesystem::path& out) {
  ChildProcess curl;
  if (!curl.Start({"/usr/bin/curl", "-s", "-o", out.string(), url})) return "";
  const std::optional<int> status = curl.Wait(30s);
  if (!status || !WIFEXITED(*status) || WEXITSTATUS(*status) != 0) return "";
  return ReadText(out);
}

constexpr const char* kDragUdp = "Drag UDP Only";
constexpr const char* kDragHttp = "Drag HTTP Only";

// One dragged request for a clip that ffmpeg made and nginx seeks in.
struct DragCase {
  const char* name;
  const char* clip;  // the file served
  const char* path;  // "{}" stands for the start value
  int64_t start;     // bytes for flv, seconds for mp4; negative: bytes before the end
  bool known;        // the tracker knows the URL's video and the share clients hold it
  const char* strategy;      // as the download report names it
  const char* changedFrom;   // the strategy that gave up, as the change report names it
};

// nginx seeking with its own modules (flv from a byte, mp4 from a second) in ffmpeg's
// clips, served at every case's path; three share clients (with shareSettings) holding
// the clips, the tracker knowing the videos of the known cases, a peer number of 2.
// Every case's request must give the proxy exactly what curl gets from nginx for it.
void CheckDraggedRequests(const std::vector<DragCase>& cases, const std::string& shareSettings) {
  TempDir root("strumio-origin");
  NginxServer::Options options;
  options.documentRoot = root.Path();
  // The tudou forms name their start tflvbegin; the origin seeks to it as to start.
  options.serverConfig =
      "location ^~ /flv/ { set $args \"start=$arg_tflvbegin\"; flv; }\n"
      "location ^~ /mp4/ { set $args \"start=$arg_tflvbegin\"; mp4; }\n"
      "location ~ \\.flv$ { flv; }\n"
      "location ~ \\.mp4$ { mp4; }\n";
  NginxServer origin(options);
  ASSERT_TRUE(origin.Start());
  ASSERT_TRUE(MakeClip(root.Path() / "clip.flv", {"-c:v", "flv1"}));
  ASSERT_TRUE(MakeClip(root.Path() / "clip.mp4", {"-c:v", "mpeg4", "-movflags", "+faststart"}));
  const TestVideo clips[] = {VideoOf("", ReadText(root.Path() / "clip.flv")),
                             VideoOf("", ReadText(root.Path() / "clip.mp4"))};
  auto clipOf = [&](const DragCase& c) -> const TestVideo& {
    return clips[std::string(c.clip) == "clip.flv" ? 0 : 1];
  };
  auto pathOf = [&](const DragCase& c) {
    std::string path = c.path;
    const int64_t start =
        c.start >= 0 ? c.start : static_cast<int64_t>(clipOf(c).bytes.size()) + c.start;
    return path.replace(path.find("{}"), 2, std::to_string(start));
  };
  std::vector<TestVideo> published;
  for (const DragCase& c : cases) {
    const std::string path = pathOf(c);
    const std::filesystem::path file = root.Path() / path.substr(1, path.find('?') - 1);
    std::filesystem::create_directories(file.parent_path());
    if (!std::filesystem::exists(file))
      std::filesystem::create_hard_link(root.Path() / c.clip, file);
    TestVideo video = clipOf(c);
    video.url = origin.Url(path.substr(0, path.find('?')));
    if (c.known) published.push_back(video);
  }
  PeerWorld world;
  ASSERT_TRUE(world.Start(3, published, shareSettings));
  for (const TestVideo& clip : clips) ASSERT_TRUE(world.WaitListed(clip, 3));
  SetPeerNumber(world, 2);

  size_t requests = 0;
  size_t changes = 0;
  for (const DragCase& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = pathOf(c);
    const std::string expected = Reference(origin.Url(path), world.dir.Path() / "reference");
    ASSERT_FALSE(expected.empty());
    ASSERT_EQ(expected.size() < clipOf(c).bytes.size(), c.start != 0) << "how nginx seeks";
    const Received got = world.FetchWithOrigin(origin.Url(path), Get(origin.Port(), path), 60s);
    ASSERT_TRUE(OnceAndWhole(got, expected));
    EXPECT_NE(got.header.find("200 OK"), std::string::npos);
    const std::vector<Report> downloads = world.AwaitReports("/video_download.gif", ++requests, 5s);
    ASSERT_EQ(downloads.size(), requests);
    EXPECT_EQ(ValueOf(downloads.back(), "strategy"), c.strategy);
    EXPECT_EQ(ValueOf(downloads.back(), "drag"), "1");
    const int64_t dragOffset = static_cast<int64_t>(clipOf(c).bytes.size() - expected.size());
    std::printf("%s: drag offset %lld, %s", c.name, static_cast<long long>(dragOffset),
                got.sources.c_str());
    if (c.changedFrom) {
      const std::vector<Report> changed = world.AwaitReports("/video_change.gif", ++changes, 5s);
      ASSERT_EQ(changed.size(), changes);
      EXPECT_EQ(ValueOf(changed.back(), "strategy"), c.changedFrom);
      continue;
    }
    // The origin brings the rest of the drag fragment, the peers every fragment after it.
    const int64_t toFragmentEnd = std::min<int64_t>(2097152 - dragOffset % 2097152,
                                                    static_cast<int64_t>(expected.size()));
    const int64_t fromOrigin = Count(got.sources, "origin");
    const int64_t fromPeers = Count(got.sources, "direct") + Count(got.sources, "relayed");
    if (std::string(c.strategy) == kDragUdp) {
      EXPECT_EQ(fromOrigin, toFragmentEnd);
      EXPECT_EQ(fromPeers, static_cast<int64_t>(expected.size()) - toFragmentEnd);
    } else {
      EXPECT_EQ(fromOrigin, static_cast<int64_t>(expected.size()));
      EXPECT_EQ(fromPeers, 0);
    }
  }
}

// Every drag URL form: Drag UDP Only for URLs whose video the tracker knows, above the
// peer number; Drag HTTP Only for URLs of the same files that it does not know.
TEST(CombinedDownload, DraggedRequestsGiveExactlyWhatNginxSeeksTo) {
  CheckDraggedRequests(
      {
          {"flv bytes, inside fragment 1", "clip.flv", "/youku/clip.flv?start={}", 3000000, true,
           kDragUdp, nullptr},
          {"flv bytes, origin alone", "clip.flv", "/v/clip.flv?start={}", 3000000, false,
           kDragHttp, nullptr},
          // nginx puts a 13-byte FLV header in front: fragment 2 from its first byte.
          {"flv bytes, on a fragment start", "clip.flv", "/youku/clip.flv?start={}",
           4194304 + 13, true, kDragUdp, nullptr},
          {"flv bytes, in the last fragment", "clip.flv", "/youku/clip.flv?start={}", -30000,
           true, kDragUdp, nullptr},
          {"flv bytes, start 0", "clip.flv", "/youku/clip.flv?start={}", 0, true, kDragUdp,
           nullptr},
          {"tv mp4 seconds", "clip.mp4", "/tv/20261218/clip.mp4?start={}&key=k7", 1, true,
           kDragUdp, nullptr},
          {"tv mp4 seconds, origin alone", "clip.mp4", "/tv/20261218/origin.mp4?start={}&key=k7",
           1, false, kDragHttp, nullptr},
          {"mp4 seconds", "clip.mp4", "/youku/clip.mp4?start={}", 2, true, kDragUdp, nullptr},
          {"mp4 seconds, origin alone", "clip.mp4", "/v/clip.mp4?start={}", 2, false, kDragHttp,
           nullptr},
          {"tudou flv bytes", "clip.flv",
           "/flv/youku/clip.flv?12345&&id=tudoukey=k9&id=tudou&tflvbegin={}&tflvend=0", 5000000,
           true, kDragUdp, nullptr},
          {"tudou flv bytes, origin alone", "clip.flv",
           "/flv/v/clip.flv?12345&&id=tudoukey=k9&id=tudou&tflvbegin={}&tflvend=0", 5000000,
           false, kDragHttp, nullptr},
          {"tudou f4v seconds", "clip.mp4",
           "/mp4/youku/clip.mp4.f4v?12345&key=k9&id=tudou&tflvbegin={}&tflvend=0", 3, true,
           kDragUdp, nullptr},
          {"tudou f4v seconds, origin alone", "clip.mp4",
           "/mp4/v/clip.f4v?12345&key=k9&id=tudou&tflvbegin={}&tflvend=0", 3, false, kDragHttp,
           nullptr},
      },
      "");
}

// 3 x 10 KiB/s is below what the peers' side must reach: Drag UDP Only gives up after
// the drag fragment, and the origin, asked for a range of its own seeking answer, brings
// the rest.
TEST(CombinedDownload, SlowPeersHandDragUdpOnlyBackToTheOriginsSeekingAnswer) {
  CheckDraggedRequests(
      {
          {"flv bytes", "clip.flv", "/youku/clip.flv?start={}", 3000000, true, "Http and Udp",
           kDragUdp},
          {"mp4 seconds", "clip.mp4", "/youku/clip.mp4?start={}", 1, true, "Http and Udp",
           kDragUdp},
      },
      "uploadLimit = 10\n");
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
  const Received got = served.Fetch(60s);
  ASSERT_TRUE(OnceAndWhole(got, video.bytes));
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
  const Received got = served.Fetch(60s);
  ASSERT_TRUE(OnceAndWhole(got, video.bytes));

  const std::vector<Report> errors = world.AwaitReports("/video_errormetafile.gif", 1, 5s);
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(ValueOf(errors[0], "url"), video.url);
  EXPECT_EQ(ValueOf(errors[0], "index"), "0");
  EXPECT_EQ(ValueOf(errors[0], "httpmd5"), video.md5s[0]);
  EXPECT_EQ(ValueOf(errors[0], "udpmd5"), wrong);
  std::printf("%s", got.sources.c_str());
}

// Somebody published a metafile of the video's key and length with the digests of other
// bytes, and three share clients serve those bytes. The viewer gets the origin's video,
// keeps none of the other bytes, and afterwards the tracker answers the true metafile.
TEST(CombinedDownload, APoisonedMetafileLeavesNothingOfItsOwnAndTheTrackerLearnsTheTrueOne) {
  TempDir root("strumio-origin");
  NginxServer::Options nginx;
  nginx.documentRoot = root.Path();
  // About 4 s over HTTP: the peers deliver fragments of their own meanwhile.
  nginx.serverConfig = "limit_rate 4m;";
  NginxServer origin(nginx);
  ASSERT_TRUE(origin.Start());
  const std::string path = "/v/poisoned.flv";
  const TestVideo video = MakeVideo(origin.Url(path), kShortVideoSize, 96);
  ServeVideo(root, path, video);
  const TestVideo poison = MakeVideo(video.url, kShortVideoSize, 97);
  PeerWorld world;
  ASSERT_TRUE(StartPeers(world, poison, "", 20));

  const Received got = world.FetchWithOrigin(video.url, Get(origin.Port(), path), 60s);
  ASSERT_TRUE(OnceAndWhole(got, video.bytes));
  const std::map<std::string, uint64_t> cache = CacheListing(world);
  for (const std::string& md5 : poison.md5s) EXPECT_EQ(cache.count(md5), 0u) << md5;
  EXPECT_FALSE(world.AwaitReports("/video_errormetafile.gif", 1, 5s).empty());

  std::string expected = "OK\r\n1\r\n" + video.url + " " + std::to_string(video.bytes.size()) +
                         "\r\nvideo/x-flv\r\n\r\n";
  for (const std::string& md5 : video.md5s) expected += md5 + "\r\n";
  std::string answer;
  for (int i = 0; i < 100 && answer != expected; ++i) {
    answer = MetafileAnswer(world, video.url);
    if (answer != expected) std::this_thread::sleep_for(50ms);
  }
  EXPECT_EQ(answer, expected);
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
  ASSERT_TRUE(StartPeers(world, video, "", 20));
  const Received got = world.FetchWithOrigin(video.url, Get(origin.Port(), path), 60s);
  ASSERT_TRUE(OnceAndWhole(got, video.bytes));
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
  std::thread fetch([&] { got = served.Fetch(60s); });
  std::this_thread::sleep_for(1500ms);
  for (const auto& peer : world.peers) ::kill(peer->Pid(), SIGKILL);
  fetch.join();
  for (const auto& peer : world.peers) peer->Stop();
  ASSERT_TRUE(OnceAndWhole(got, video.bytes));
  std::printf("%s", got.sources.c_str());
}

}  // namespace
}  // namespace strumio::test
