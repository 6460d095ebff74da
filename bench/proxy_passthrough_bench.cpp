// What `strumio proxy` costs a request it passes straight through: curl directly from
// nginx on loopback beside curl through the proxy, interleaved round by round.
//   - "seek": one open-ended Range request into a video nobody holds, as a browser sends
//     after a seek. The library asks the tracker, finds nobody and leaves the seek to the
//     proxy, which relays it (seekPassThrough = 1, the default); beside it a second proxy
//     with seekPassThrough = 0, where the library relays the origin's answer itself;
//   - "five at once": five whole videos of --mib MiB each at the same time, not matched
//     as videos (so relayed, never cached).
// Prints each form's median time, the proxy's ratio to direct, and the proxy's resident
// size (peak while sampled every 20 ms, and VmHWM) after each round.
//
// Usage: proxy_passthrough_bench [--mib M (256)] [--rounds R (3)]

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "integration/proxy/proxy_process.h"
#include "support/nginx_server.h"
#include "support/temp_dir.h"
#include "support/tracker_process.h"
#include "support/video_bytes.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
using namespace strumio::test;
using namespace std::chrono_literals;

constexpr int kParallel = 5;

// Runs every command line at once; seconds from the first spawn to the last exit, or a
// negative value when one failed.
double RunAll(const std::vector<std::vector<std::string>>& commands) {
  const auto start = Clock::now();
  std::vector<pid_t> pids;
  for (const auto& words : commands) {
    std::vector<char*> argv;
    for (const std::string& word : words) argv.push_back(const_cast<char*>(word.c_str()));
    argv.push_back(nullptr);
    pid_t pid = -1;
    if (posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return -1;
    pids.push_back(pid);
  }
  bool ok = true;
  for (pid_t pid : pids) {
    int status = 0;
    ::waitpid(pid, &status, 0);
    ok = ok && WIFEXITED(status) && WEXITSTATUS(status) == 0;
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  return ok ? seconds : -1;
}

std::vector<std::string> Curl(const std::string& url, const std::string& proxy,
                              const std::string& range = {}) {
  std::vector<std::string> words = {"curl", "-sf", "-o", "/dev/null", "--noproxy", "", url};
  if (!proxy.empty()) words = {"curl", "-sf", "-o", "/dev/null", "-x", proxy, url};
  if (!range.empty()) {
    words.push_back("-r");
    words.push_back(range);
  }
  return words;
}

double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values.empty() ? 0 : values[values.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  size_t mib = 256;
  int rounds = 3;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--mib") == 0) mib = std::strtoul(argv[i + 1], nullptr, 10);
    if (std::strcmp(argv[i], "--rounds") == 0) rounds = std::atoi(argv[i + 1]);
  }
  TempDir dir("strumio-passthrough");
  std::filesystem::create_directories(dir.Path() / "www");
  // One 8 MiB pattern written over and over: the bytes differ within a file, and the
  // files need not be held in memory.
  const std::string pattern = VideoBytes(8 << 20, 7);
  std::vector<std::string> names;
  for (int i = 0; i < kParallel; ++i) names.push_back("large" + std::to_string(i) + ".bin");
  names.push_back("seek.mp4");
  for (const std::string& name : names) {
    std::ofstream file(dir.Path() / "www" / name, std::ios::binary);
    for (size_t written = 0; written < (mib << 20); written += pattern.size())
      file.write(pattern.data(), static_cast<std::streamsize>(pattern.size()));
  }
  NginxServer::Options options;
  options.documentRoot = dir.Path() / "www";
  NginxServer nginx(options);
  if (const ::testing::AssertionResult started = nginx.Start(); !started) {
    std::fprintf(stderr, "cannot start nginx: %s\n", started.message());
    return 1;
  }
  // A tracker that knows none of the videos: what the library asks before a seek.
  TrackerProcess tracker;
  if (const ::testing::AssertionResult started = tracker.Start(); !started) {
    std::fprintf(stderr, "cannot start the tracker: %s\n", started.message());
    return 1;
  }
  ProxyProcess proxy, relaying;
  proxy.ownSettings = tracker.SettingsText();
  relaying.ownSettings = tracker.SettingsText() + "seekPassThrough = 0\n";
  if (!proxy.Start({"--no-share"}) || !relaying.Start({"--no-share"})) {
    std::fprintf(stderr, "cannot start the proxies\n");
    return 1;
  }
  const std::string through = "http://127.0.0.1:" + std::to_string(proxy.Port());
  const std::string throughLibrary = "http://127.0.0.1:" + std::to_string(relaying.Port());
  // A seek into the second half, 64 KiB aligned as a browser sends it.
  const std::string seekRange = std::to_string(((mib << 20) / 2) & ~uint64_t{0xffff}) + "-";

  std::atomic<bool> sampling{true};
  std::atomic<uint64_t> peak{0};
  std::thread sampler([&] {
    while (sampling) {
      peak = std::max<uint64_t>(peak, proxy.MemoryKiB("VmRSS"));
      std::this_thread::sleep_for(20ms);
    }
  });
  std::vector<double> seekDirect, seekProxy, seekLibrary, fiveDirect, fiveProxy;
  bool failed = false;
  for (int round = 0; round < rounds && !failed; ++round) {
    const double a = RunAll({Curl(nginx.Url("/seek.mp4"), "", seekRange)});
    const double b = RunAll({Curl(nginx.Url("/seek.mp4"), through, seekRange)});
    const double e = RunAll({Curl(nginx.Url("/seek.mp4"), throughLibrary, seekRange)});
    std::vector<std::vector<std::string>> direct, proxied;
    for (int i = 0; i < kParallel; ++i) {
      direct.push_back(Curl(nginx.Url("/" + names[i]), ""));
      proxied.push_back(Curl(nginx.Url("/" + names[i]), through));
    }
    const double c = RunAll(direct);
    const double d = RunAll(proxied);
    failed = a < 0 || b < 0 || c < 0 || d < 0 || e < 0;
    seekDirect.push_back(a);
    seekProxy.push_back(b);
    seekLibrary.push_back(e);
    fiveDirect.push_back(c);
    fiveProxy.push_back(d);
    std::printf("round %d: seek direct %.3f s, proxy %.3f s (seekPassThrough=0: %.3f s); "
                "five at once direct %.3f s, proxy %.3f s; proxy peak VmRSS %.1f MiB\n",
                round + 1, a, b, e, c, d, peak.load() / 1024.0);
  }
  sampling = false;
  sampler.join();
  if (failed) {
    std::fprintf(stderr, "a transfer failed\n");
    return 1;
  }
  const double sd = Median(seekDirect), sp = Median(seekProxy), sl = Median(seekLibrary);
  const double fd = Median(fiveDirect), fp = Median(fiveProxy);
  std::printf("seek of %zu MiB from the middle, nobody holds it: direct %.3f s, through the "
              "proxy %.3f s (%.2fx), relayed by the library (seekPassThrough=0) %.3f s (%.2fx)\n",
              mib / 2, sd, sp, sp / sd, sl, sl / sd);
  std::printf("%d x %zu MiB at once: direct %.3f s, through the proxy %.3f s (%.2fx)\n",
              kParallel, mib, fd, fp, fp / fd);
  std::printf("proxy VmRSS peak %.1f MiB, VmHWM %.1f MiB\n", peak.load() / 1024.0,
              proxy.MemoryKiB("VmHWM") / 1024.0);
  return 0;
}
