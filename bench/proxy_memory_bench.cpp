// Memory of `strumio proxy` with five videos in flight through the library: five browsers
// read a 64 MiB video each at a limited rate while the proxy's resident size is sampled,
// three rounds in a row.
//
//   build/bench/proxy_memory_bench [MiB/s per browser, default 8]
//
// Prints the resident size before, its peak in each round, and VmHWM.

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "integration/origin/origin_world.h"
#include "integration/proxy/proxy_process.h"
#include "support/scripted_server.h"

using namespace strumio::test;
using namespace std::chrono_literals;

namespace {

constexpr size_t kVideoBytes = 64 << 20;
constexpr int kBrowsers = 5;
constexpr int kRounds = 3;

// Reads one video through the proxy at about rate bytes per second; true when it all came.
bool ReadSlowly(uint16_t port, const std::string& url, double rate, const std::string& expected) {
  const int fd = ConnectLoopback(port);
  if (fd < 0 || !SendAll(fd, ProxyGet(url, "Range: bytes=0-\r\n")) || ReadHeader(fd, 30s).empty())
    return false;
  std::string body;
  std::string chunk(64 * 1024, '\0');
  const auto start = std::chrono::steady_clock::now();
  for (ssize_t n; (n = ::recv(fd, chunk.data(), chunk.size(), 0)) > 0;) {
    body.append(chunk.data(), static_cast<size_t>(n));
    const auto due = start + std::chrono::duration<double>(body.size() / rate);
    std::this_thread::sleep_until(std::chrono::time_point_cast<std::chrono::steady_clock::duration>(due));
  }
  ::close(fd);
  return body == expected;
}

}  // namespace

int main(int argc, char** argv) {
  const double mibPerSecond = argc > 1 ? std::atof(argv[1]) : 8.0;
  OriginWorld world;
  if (!world.Start()) {
    std::fprintf(stderr, "cannot start nginx and the tracker\n");
    return 1;
  }
  std::vector<std::string> videos, urls;
  for (int i = 0; i < kBrowsers; ++i) {
    videos.push_back(VideoBytes(kVideoBytes, 100 + i));
    urls.push_back(world.Publish("video" + std::to_string(i) + ".mp4", videos.back()));
  }
  ProxyProcess proxy;
  if (!proxy.Start({"--no-share"})) {
    std::fprintf(stderr, "cannot start the proxy\n");
    return 1;
  }
  std::this_thread::sleep_for(300ms);
  const uint64_t before = proxy.MemoryKiB("VmRSS");

  std::atomic<int> right{0};
  std::atomic<bool> done{false};
  std::atomic<uint64_t> peak{0}, peakAnon{0};
  std::thread sampler([&] {
    while (!done) {
      peak = std::max<uint64_t>(peak, proxy.MemoryKiB("VmRSS"));
      peakAnon = std::max<uint64_t>(peakAnon, proxy.MemoryKiB("RssAnon"));
      std::this_thread::sleep_for(50ms);
    }
  });
  // Round after round the same five: the first fills the cache, the later ones read it,
  // and the peak must not creep up from one to the next.
  for (int round = 1; round <= kRounds; ++round) {
    peak = 0;
    peakAnon = 0;
    const auto start = std::chrono::steady_clock::now();
    std::vector<std::thread> browsers;
    for (int i = 0; i < kBrowsers; ++i)
      browsers.emplace_back([&, i] {
        if (ReadSlowly(proxy.Port(), urls[i], mibPerSecond * (1 << 20), videos[i])) ++right;
      });
    for (std::thread& browser : browsers) browser.join();
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::printf("round %d: %d browsers x %zu MiB at %.1f MiB/s each, %.1f s, peak VmRSS %.1f MiB "
                "(anonymous %.1f MiB)\n",
                round, kBrowsers, kVideoBytes >> 20, mibPerSecond, seconds, peak.load() / 1024.0,
                peakAnon.load() / 1024.0);
  }
  done = true;
  sampler.join();

  const size_t throughLibrary = proxy.LogLines(" library 206 ").size();
  std::printf("%d of %d complete, %zu through the library\n", right.load(), kBrowsers * kRounds,
              throughLibrary);
  std::printf("proxy VmRSS before %.1f MiB, VmHWM %.1f MiB\n", before / 1024.0,
              proxy.MemoryKiB("VmHWM") / 1024.0);
  return right == kBrowsers * kRounds ? 0 : 1;
}
