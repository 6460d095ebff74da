// What a browser waits after a seek through `strumio proxy`: a 32 MiB video on an origin
// held to 2 MiB/s per connection, one share client (a first user's proxy) holding it, and
// a second user's proxy with an empty cache that seeks to byte 20,000,000. Side by side,
// round by round: the library serving the seek (seekFromPeers = 1) and the proxy passing
// it to the origin (seekFromPeers = 0), each from a fresh cache. Prints the time to the
// first body byte, to 2 s of video (--video-rate bytes a second, default 1 MB/s), to the
// last byte, and the origin's bytes.
//
//   build/bench/proxy_seek_bench [--rounds R (3)] [--video-rate BYTES]

#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "integration/origin/origin_world.h"
#include "integration/proxy/proxy_process.h"
#include "support/scripted_server.h"

using namespace strumio::test;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

constexpr size_t kVideoBytes = 32 << 20;
constexpr size_t kSeek = 20000000;

struct Wait {
  double firstByte = -1, twoSeconds = -1, last = -1;
  bool exact = false;
  uint64_t origin = 0;
};

// One seek through the proxy on port: the times from sending the request.
Wait Seek(ProxyProcess& proxy, const std::string& url, const std::string& video,
          size_t twoSecondsBytes, bool fromLibrary) {
  Wait wait;
  const int fd = ConnectLoopback(proxy.Port());
  if (fd < 0) return wait;
  const auto start = Clock::now();
  auto since = [&] { return std::chrono::duration<double>(Clock::now() - start).count(); };
  if (!SendAll(fd, ProxyGet(url, "Range: bytes=" + std::to_string(kSeek) + "-\r\n"))) {
    ::close(fd);
    return wait;
  }
  const std::string header = ReadHeader(fd, 60s);
  std::string body;
  std::string chunk(256 * 1024, '\0');
  const size_t wanted = kVideoBytes - kSeek;
  for (ssize_t n; body.size() < wanted && (n = ::recv(fd, chunk.data(), chunk.size(), 0)) > 0;) {
    if (body.empty()) wait.firstByte = since();
    body.append(chunk.data(), static_cast<size_t>(n));
    if (wait.twoSeconds < 0 && body.size() >= twoSecondsBytes) wait.twoSeconds = since();
  }
  wait.last = since();
  ::close(fd);
  wait.exact = header.find(" 206 ") != std::string::npos && body == video.substr(kSeek);
  if (fromLibrary) {
    std::map<std::string, uint64_t> counters = proxy.StatusAfter(1);
    wait.origin = counters["origin_bytes"];
  } else {
    wait.origin = wanted;  // passed through: all of it from the origin
  }
  return wait;
}

std::string SettingsText() {
  const char* path = std::getenv("STRUMIO_CONFIG");
  std::ifstream in(path ? path : "");
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = 3;
  size_t videoRate = 1000000;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--rounds") == 0) rounds = std::atoi(argv[i + 1]);
    if (std::strcmp(argv[i], "--video-rate") == 0) videoRate = std::strtoul(argv[i + 1], nullptr, 10);
  }
  // Full speed for the first user's request (it carries X-Fast), 2 MiB/s for the rest.
  OriginWorld world("limit_rate $strumio_rate;\n",
                    "map $http_x_fast $strumio_rate { default 2m; \"1\" 0; }\n");
  if (!world.Start()) {
    std::fprintf(stderr, "cannot start nginx and the tracker\n");
    return 1;
  }
  const std::string video = VideoBytes(kVideoBytes, 81);
  const std::string url = world.Publish("seek.mp4", video);
  ProxyProcess holder;
  if (!holder.Start()) {
    std::fprintf(stderr, "cannot start the first proxy\n");
    return 1;
  }
  const RawResponse whole = Exchange(holder.Port(), ProxyGet(url, "X-Fast: 1\r\n"), 60s);
  if (!whole.complete || whole.body != video || !world.AwaitPeersForEveryFragment(video, 30s)) {
    std::fprintf(stderr, "the first user's share client does not hold the video\n");
    return 1;
  }
  const std::string settings = SettingsText();
  bool allExact = true;
  for (int round = 1; round <= rounds; ++round) {
    for (const bool fromLibrary : {true, false}) {
      ProxyProcess viewer;
      viewer.ownSettings = settings + "seekFromPeers = " + (fromLibrary ? "1" : "0") + "\n";
      if (!viewer.Start({"--no-share", "--uid", "seek-bench-viewer"})) return 1;
      const Wait wait = Seek(viewer, url, video, 2 * videoRate, fromLibrary);
      allExact = allExact && wait.exact;
      std::printf("round %d, %-26s first byte %.3f s, 2 s of video %.3f s, last byte %.3f s, "
                  "origin %.1f MiB, %s\n",
                  round, fromLibrary ? "seekFromPeers=1 (library)" : "seekFromPeers=0 (origin)",
                  wait.firstByte, wait.twoSeconds, wait.last, wait.origin / 1048576.0,
                  wait.exact ? "exact" : "WRONG");
    }
  }
  return allExact ? 0 : 1;
}
