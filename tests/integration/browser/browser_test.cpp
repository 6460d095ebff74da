// Headless Chromium plays a real MP4 through `strumio proxy`, and a second user's browser
// plays it again through a second proxy from the first one's share client; everything
// (nginx, the tracker, the proxies and the browsers) inside a loopback-only network
// namespace of the test's own. Needs root for the namespace; skipped otherwise.

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <thread>

#include "integration/origin/origin_world.h"
#include "integration/proxy/proxy_process.h"
#include "support/child_process.h"
#include "support/nginx_server.h"
#include "support/temp_dir.h"
#include "support/test_certificates.h"

namespace strumio::test {
namespace {

using namespace std::chrono_literals;

// Runs a program to its end within timeout, with these environment variables more; its
// output in *output.
bool RunToEnd(const std::vector<std::string>& argv, const std::filesystem::path& outputFile,
              std::chrono::seconds timeout, std::string* output = nullptr,
              std::vector<std::string> environment = {}) {
  ChildProcess child;
  ChildProcess::Options options;
  options.outputPath = outputFile.string();
  options.environment = std::move(environment);
  if (!child.Start(argv, options)) return false;
  const std::optional<int> status = child.Wait(timeout);
  if (output) *output = ReadText(outputFile);
  return status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0;
}

// The calling thread (and every process it starts from now on) moves into a new network
// namespace with nothing but a working loopback interface.
::testing::AssertionResult EnterLoopbackNamespace(const TempDir& scratch) {
  if (::unshare(CLONE_NEWNET) != 0)
    return ::testing::AssertionFailure() << "unshare(CLONE_NEWNET): " << std::strerror(errno);
  std::string output;
  if (!RunToEnd({"/usr/sbin/ip", "link", "set", "lo", "up"}, scratch.Path() / "ip-output", 10s, &output))
    return ::testing::AssertionFailure() << "ip link set lo up: " << output;
  if (!RunToEnd({"/usr/sbin/ip", "-o", "link"}, scratch.Path() / "ip-output", 10s, &output) ||
      output.find("lo:") == std::string::npos || output.find("\n2:") != std::string::npos)
    return ::testing::AssertionFailure() << "the namespace holds more than loopback:\n" << output;
  return ::testing::AssertionSuccess();
}

// A 14 s H.264/AAC MP4 with its index at the front, its video at most at the rate
// arguments say.
std::string EncodeClip(const std::vector<std::string>& rate) {
  TempDir dir("strumio-clip");
  const std::filesystem::path file = dir.Path() / "clip.mp4";
  std::vector<std::string> argv = {"/usr/bin/ffmpeg", "-loglevel", "error", "-y", "-f", "lavfi",
                                   "-i", "testsrc2=size=1280x720:rate=30:duration=14", "-f",
                                   "lavfi", "-i", "sine=frequency=440:duration=14", "-c:v",
                                   "libx264", "-preset", "ultrafast"};
  argv.insert(argv.end(), rate.begin(), rate.end());
  for (const char* word : {"-pix_fmt", "yuv420p", "-c:a", "aac", "-movflags", "+faststart", "-shortest"})
    argv.emplace_back(word);
  argv.push_back(file.string());
  std::string output;
  RunToEnd(argv, dir.Path() / "ffmpeg-output", 120s, &output);
  return ReadText(file);
}

// About 12 MB, made once per process.
const std::string& Clip() {
  static const std::string* clip =
      new std::string(EncodeClip({"-b:v", "8M", "-maxrate", "8M", "-bufsize", "4M"}));
  return *clip;
}

// The same with a key frame every second: a seek to the middle is decoded from the middle
// (the encoder's default would place the one before it at the start), so a browser that
// seeks there right after the index needs bytes it cannot have yet and asks for them anew.
const std::string& SeekClip() {
  static const std::string* clip =
      new std::string(EncodeClip({"-b:v", "8M", "-maxrate", "8M", "-bufsize", "4M", "-g", "30"}));
  return *clip;
}

// The page plays its video muted at the highest rate from the start or, with "#seek", from
// the middle, and reports in its title: "ended played A-B[,C-D...]" or "error ...".
const char* const kPage = R"(<!doctype html>
<html><head><title>loading</title></head><body>
<video id="v" muted playsinline preload="auto" src="/clip.mp4"></video>
<script>
const v = document.getElementById('v');
const seek = {'#seek': 0.5}[location.hash];
v.addEventListener('error', () => { document.title = 'error ' + (v.error ? v.error.code : '?'); });
v.addEventListener('ended', () => {
  const ranges = [];
  for (let i = 0; i < v.played.length; ++i)
    ranges.push(v.played.start(i).toFixed(2) + '-' + v.played.end(i).toFixed(2));
  document.title = 'ended played ' + ranges.join(',') + ' of ' + v.duration.toFixed(2);
});
v.addEventListener('loadedmetadata', () => {
  if (seek) v.currentTime = v.duration * seek;
  v.playbackRate = 16;
  v.play().catch((e) => { document.title = 'error play ' + e.name; });
});
</script></body></html>
)";

// What every browser test stands on: its own loopback-only namespace, nginx serving the
// clip and its page, and the tracker. The proxies and the browsers are the tests' own.
class BrowserWorld : public ::testing::Test {
 protected:
  explicit BrowserWorld(std::string nginxConfig = {}, std::string nginxHttpConfig = {})
      : world_(std::move(nginxConfig), std::move(nginxHttpConfig)) {}

  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root for its own network namespace";
    ASSERT_TRUE(EnterLoopbackNamespace(scratch_));
    ASSERT_GT(Clip().size(), 10'000'000u) << "ffmpeg made no clip of at least 10 MB";
    ASSERT_TRUE(world_.Start());
    clipUrl_ = world_.Publish("clip.mp4", Clip());
    pageUrl_ = world_.Publish("play.html", kPage);
  }

  // Whether SetUp left the test to run.
  bool WorldReady() const { return !IsSkipped() && !HasFatalFailure(); }

  // Loads the page (pageUrl_ unless another is given) in a browser of its own (profile
  // folder and log named by `browser`, environment variables more) through the proxy on
  // proxyPort; the title the page ended with. The browser's whole process group must be
  // gone afterwards.
  std::string Play(uint16_t proxyPort, const std::string& browser, const std::string& fragment,
                   const std::string& page = {}, std::vector<std::string> environment = {}) {
    const std::filesystem::path profile = scratch_.Path() / ("profile-" + browser);
    std::filesystem::create_directories(profile);
    std::string output;
    RunToEnd({"/usr/bin/python3", STRUMIO_CHROMIUM_DRIVER, "/usr/bin/chromium", profile.string(),
              std::to_string(proxyPort), (page.empty() ? pageUrl_ : page) + fragment, "60",
              ChromiumLog(browser).string()},
             scratch_.Path() / ("driver-" + browser), 90s, &output, std::move(environment));
    const size_t pidAt = output.find("browser pid ");
    EXPECT_NE(pidAt, std::string::npos) << output;
    if (pidAt != std::string::npos) {
      const pid_t group = static_cast<pid_t>(std::atoi(output.c_str() + pidAt + 12));
      EXPECT_GT(group, 1) << output;
      // The driver started the browser as the leader of a process group of its own.
      EXPECT_TRUE(group > 1 && ::kill(-group, 0) != 0 && errno == ESRCH)
          << "processes of browser " << browser << " (group " << group << ") are left";
    }
    while (!output.empty() && output.back() == '\n') output.pop_back();
    return output.substr(output.rfind('\n') + 1);
  }

  // The first played range "A-B" of a title, as {A, B}, and the duration after " of ".
  static std::optional<std::pair<double, double>> FirstPlayed(const std::string& title,
                                                              double* duration) {
    const std::string marker = "ended played ";
    if (title.rfind(marker, 0) != 0) return std::nullopt;
    const char* text = title.c_str() + marker.size();
    char* end = nullptr;
    const double from = std::strtod(text, &end);
    if (*end != '-') return std::nullopt;
    const double to = std::strtod(end + 1, &end);
    const size_t of = title.find(" of ");
    if (of == std::string::npos) return std::nullopt;
    *duration = std::strtod(title.c_str() + of + 4, nullptr);
    return std::make_pair(from, to);
  }

  // The title shows the whole clip played from its start to its end.
  static void ExpectPlayedWhole(const std::string& title, const std::string& diagnostics) {
    double duration = 0;
    const auto played = FirstPlayed(title, &duration);
    ASSERT_TRUE(played) << title << "\n" << diagnostics;
    EXPECT_LT(played->first, 0.5) << title;
    EXPECT_GT(played->second, duration - 0.5) << title;
    EXPECT_GT(duration, 13.0) << title;
  }

  // The cache holds every fragment of the clip under its MD5 and nothing else, and the
  // tracker holds the clip's metafile with the same fragments in order.
  void ExpectCacheAndMetafileRight(const ProxyProcess& proxy) {
    std::map<std::string, uint64_t> expected;
    for (const auto& [md5, size] : FragmentsOf(Clip())) expected[md5] = size;
    EXPECT_EQ(Listing(proxy.CacheDir()), expected);
    std::string metafile;
    for (int i = 0; i < 100; ++i) {
      metafile = world_.MetafileAnswer(clipUrl_);
      if (metafile.rfind("OK", 0) == 0) break;
      std::this_thread::sleep_for(100ms);
    }
    ASSERT_EQ(metafile.rfind("OK", 0), 0u) << metafile;
    size_t at = 0;
    for (const auto& [md5, size] : FragmentsOf(Clip())) {
      at = metafile.find(md5, at);
      ASSERT_NE(at, std::string::npos) << md5 << " in order in\n" << metafile;
    }
  }

  std::filesystem::path ChromiumLog(const std::string& browser) const {
    return scratch_.Path() / ("chromium-" + browser + ".log");
  }

  std::string Diagnostics(const ProxyProcess& proxy, const std::string& browser) const {
    return "proxy:\n" + proxy.Output() + "\nchromium:\n" +
           ReadText(ChromiumLog(browser)).substr(0, 4000);
  }

  TempDir scratch_{"strumio-browser"};
  OriginWorld world_;
  std::string clipUrl_, pageUrl_;
};

// One user: a browser through one proxy.
class BrowserTest : public BrowserWorld {
 protected:
  void SetUp() override {
    BrowserWorld::SetUp();
    if (!WorldReady()) return;
    // The real thing: sharing on, and nothing but loopback targets.
    ASSERT_TRUE(proxy_.Start({"--loopback-only"}));
  }

  std::string Play(const std::string& fragment) {
    return BrowserWorld::Play(proxy_.Port(), "only", fragment);
  }
  std::string Diagnostics() const { return BrowserWorld::Diagnostics(proxy_, "only"); }

  ProxyProcess proxy_;
};

TEST_F(BrowserTest, PlaysAWholeVideoThroughTheProxyAndTheLibraryCachesIt) {
  ExpectPlayedWhole(Play(""), Diagnostics());
  if (HasFatalFailure()) return;
  // Its first request ("Range: bytes=0-") went through the library whole.
  EXPECT_FALSE(proxy_.LogLines(" " + clipUrl_ + " library 206 " + std::to_string(Clip().size()) +
                               " bytes")
                   .empty())
      << Diagnostics();
  ExpectCacheAndMetafileRight(proxy_);
}

TEST_F(BrowserTest, ASeekToTheMiddlePlaysFromThereAndLeavesTheCacheRight) {
  const std::string title = Play("#seek");
  double duration = 0;
  const auto played = FirstPlayed(title, &duration);
  ASSERT_TRUE(played) << title << "\n" << Diagnostics();
  EXPECT_GT(played->first, duration / 2 - 0.5) << title;
  EXPECT_GT(played->second, duration - 0.5) << title;
  ExpectCacheAndMetafileRight(proxy_);
}

// An HTTPS origin: the proxy ends the browser's TLS to it with a certificate from the
// proxy's CA, which the browser trusts through an NSS database of its own (its HOME).
class BrowserTls : public BrowserWorld {
 protected:
  void SetUp() override {
    BrowserWorld::SetUp();
    if (!WorldReady()) return;
    const TestCa::Issued issued = originCa_.Issue("127.0.0.1", "IP:127.0.0.1");
    ASSERT_FALSE(issued.certificate.empty());
    tls_ = std::make_unique<NginxServer>(NginxServer::Options{world_.Root() / "www", "", ""});
    tls_->ServeTls(issued.certificate, issued.key);
    ASSERT_TRUE(tls_->Start());
    ::setenv("SSL_CERT_FILE", originCa_.CertificatePath().c_str(), 1);
    const bool started = proxy_.Start(
        {"--loopback-only", "--tls-intercept", "127.0.0.1:" + std::to_string(tls_->Port())});
    ::unsetenv("SSL_CERT_FILE");
    ASSERT_TRUE(started);
    const std::filesystem::path database = home_ / ".pki" / "nssdb";
    std::filesystem::create_directories(database);
    const std::string db = "sql:" + database.string();
    const std::string proxyCa = (proxy_.ConfigHome() / "strumio" / "proxy-ca.pem").string();
    std::string output;
    ASSERT_TRUE(RunToEnd({"/usr/bin/certutil", "-N", "-d", db, "--empty-password"},
                         scratch_.Path() / "certutil-output", 30s, &output))
        << output;
    ASSERT_TRUE(RunToEnd({"/usr/bin/certutil", "-A", "-d", db, "-t", "C,,", "-n", "strumio proxy",
                          "-i", proxyCa},
                         scratch_.Path() / "certutil-output", 30s, &output))
        << output;
  }

  TestCa originCa_{"origin CA"};
  std::unique_ptr<NginxServer> tls_;
  ProxyProcess proxy_;
  std::filesystem::path home_ = scratch_.Path() / "home-tls";
};

TEST_F(BrowserTls, PlaysAnHttpsVideoThroughTheLibraryWhenTheBrowserTrustsTheProxysCa) {
  const std::string title = Play(proxy_.Port(), "tls", "", tls_->Url("/play.html"),
                                 {"HOME=" + home_.string()});
  ExpectPlayedWhole(title, Diagnostics(proxy_, "tls"));
  if (HasFatalFailure()) return;
  EXPECT_FALSE(proxy_.LogLines(" " + tls_->Url("/clip.mp4") + " library 206 " +
                               std::to_string(Clip().size()) + " bytes")
                   .empty())
      << Diagnostics(proxy_, "tls");
  std::map<std::string, uint64_t> expected;
  for (const auto& [md5, size] : FragmentsOf(Clip())) expected[md5] = size;
  EXPECT_EQ(Listing(proxy_.CacheDir()), expected);
}

// Two users on two machines: each browser has its own proxy with its own cache, share
// client, user id, settings and log folders; both proxies use the same tracker. The origin
// is held to 4 MB/s, or on loopback it would finish before any peer answers.
class BrowserPair : public BrowserWorld {
 protected:
  BrowserPair() : BrowserWorld("limit_rate 4m;\n") {}

  void SetUp() override {
    BrowserWorld::SetUp();
    if (!WorldReady()) return;
    ASSERT_TRUE(first_.Start({"--loopback-only"}));  // sharing on
    second_.ownSettings = world_.Tracker().SettingsText() + "enableLog = 1\n";
    ASSERT_TRUE(second_.Start({"--loopback-only", "--uid", "proxy-test-user-b"}));
  }

  ProxyProcess first_, second_;
};

TEST_F(BrowserPair, TheSecondUsersBrowserPlaysTheVideoMostlyFromTheFirstUsersShareClient) {
  ExpectPlayedWhole(BrowserWorld::Play(first_.Port(), "first", ""), Diagnostics(first_, "first"));
  if (HasFatalFailure()) return;
  std::map<std::string, uint64_t> a = first_.StatusAfter(1);
  EXPECT_EQ(a["origin_bytes"], Clip().size()) << "nobody else had the clip";
  ExpectCacheAndMetafileRight(first_);
  ASSERT_TRUE(world_.AwaitPeersForEveryFragment(Clip(), 20s))
      << "the first user's share client was never listed";

  ExpectPlayedWhole(BrowserWorld::Play(second_.Port(), "second", ""),
                    Diagnostics(second_, "second"));
  if (HasFatalFailure()) return;
  std::map<std::string, uint64_t> b = second_.StatusAfter(1);
  const uint64_t fromPeers = b["peer_direct_bytes"] + b["peer_relayed_bytes"];
  EXPECT_GE(b["library_done"], 1u);
  EXPECT_GT(fromPeers, Clip().size() / 2)
      << "origin " << b["origin_bytes"] << ", peers " << fromPeers << "\n" << second_.Output();
  EXPECT_LT(b["origin_bytes"], Clip().size() / 2);
  EXPECT_EQ(Listing(second_.CacheDir()), Listing(first_.CacheDir()));
}

// A seek to the middle of the clip while it still comes slowly (the origin at 1 MB/s, a
// share client that holds the clip at 4 MiB/s): the browser asks for the rest from the
// middle, and the library serves that seek mostly from the share client. The viewer's proxy
// does not follow the crowd (progressive 0), so its first request meets in the middle.
class BrowserSeek : public BrowserWorld {
 protected:
  BrowserSeek()
      : BrowserWorld("limit_rate $strumio_rate;\n",
                     "map $http_user_agent $strumio_rate { default 1m; \"strumio-fetch\" 0; }\n") {}

  void SetUp() override {
    BrowserWorld::SetUp();
    if (!WorldReady()) return;
    ASSERT_GT(SeekClip().size(), 10'000'000u) << "ffmpeg made no clip of at least 10 MB";
    seekUrl_ = world_.Publish("seek.mp4", SeekClip());
    std::string page = kPage;
    page.replace(page.find("/clip.mp4"), 9, "/seek.mp4");
    seekPage_ = world_.Publish("seek.html", page);
    holder_.ownSettings = world_.Tracker().SettingsText() + "uploadLimit = 4096\n";
    ASSERT_TRUE(holder_.Start({"--loopback-only"}));  // sharing on
    // The holder's cache gets the clip at full speed (the origin does not hold strumio
    // fetch back).
    std::string output;
    ASSERT_TRUE(RunToEnd({STRUMIO_TOOL_PROGRAM, "fetch", "-q", seekUrl_, "-o", "/dev/null",
                          "--cache", holder_.CacheDir().string()},
                         scratch_.Path() / "fetch-output", 60s, &output))
        << output;
    ASSERT_TRUE(world_.AwaitPeersForEveryFragment(SeekClip(), 20s));
    viewer_.ownSettings = world_.Tracker().SettingsText() + "progressive = 0\n";
    ASSERT_TRUE(viewer_.Start({"--loopback-only", "--no-share", "--uid", "browser-seek-viewer"}));
  }

  ProxyProcess holder_, viewer_;
  std::string seekUrl_, seekPage_;
};

TEST_F(BrowserSeek, ASeekToTheMiddleIsANewRequestServedMostlyByPeersAndPlaysOn) {
  const std::string title = BrowserWorld::Play(viewer_.Port(), "viewer", "#seek", seekPage_);
  double duration = 0;
  const auto played = FirstPlayed(title, &duration);
  ASSERT_TRUE(played) << title << "\n" << Diagnostics(viewer_, "viewer");
  EXPECT_GT(played->first, duration / 2 - 0.5) << title;
  EXPECT_GT(played->second, duration - 0.5) << title;
  // The seek was a request of its own (Chromium names the last byte): the library's answer
  // from about the middle on, its bytes more from the share client than from the origin.
  const size_t size = SeekClip().size();
  bool servedByPeers = false;
  for (const std::string& line : viewer_.LogLines(" " + seekUrl_ + " library 206 ")) {
    unsigned long long bytes = 0, origin = 0, direct = 0, relayed = 0;
    const size_t at = line.find(" library 206 "), counts = line.find(" origin=");
    if (at == std::string::npos || counts == std::string::npos ||
        std::sscanf(line.c_str() + at, " library 206 %llu bytes", &bytes) != 1 ||
        std::sscanf(line.c_str() + counts, " origin=%llu direct=%llu relayed=%llu", &origin,
                    &direct, &relayed) != 3)
      continue;
    servedByPeers = servedByPeers || (bytes > size * 2 / 5 && bytes < size * 3 / 5 &&
                                      direct + relayed > origin);
  }
  EXPECT_TRUE(servedByPeers) << viewer_.Output();
}

}  // namespace
}  // namespace strumio::test
