// What a browser waits after a seek through `strumio proxy`: a 32 MiB video on an origin
// held to 2 MiB/s per connection, one share client (a first user's proxy) holding it, and
// a second user's proxy with an empty cache that seeks to byte 20,000,000. Side by side,
// round by round: the library serving the seek (seekFromPeers = 1) and the proxy passing
// it to the origin (seekFromPeers = 0), each from a fresh cache. Prints the time to the
// first body byte, to 2 s of video (--video-rate bytes a second, default 1 MB/s), to the
// last byte, and the origin's bytes.
//
// The origin's rate holds from its first byte on: nginx's own limit_rate lets a second's
// worth out at once (and the loopback's socket buffers take as much again), so 2 s of
// video would arrive from it in a few milliseconds, far sooner than from any origin that
// really serves 2 MiB/s. Instead nginx serves at full speed behind a relay of this bench
// that paces each connection's answer to --origin-rate with a 64 KiB burst and small
// socket buffers. A request with "X-Fast: 1" (the first user's) passes unpaced.
//
// --holder-kib K holds the share client's sending to K KiB/s (its uploadLimit), a holder
// slower than loopback but faster than the origin.
//
//   build/bench/proxy_seek_bench [--rounds R (3)] [--video-rate BYTES] [--origin-rate BYTES]
//                                [--holder-kib K]

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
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
#include "support/loopback.h"
#include "support/scripted_server.h"

using namespace strumio::test;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

constexpr size_t kVideoBytes = 32 << 20;
constexpr size_t kSeek = 20000000;

constexpr size_t kBurst = 64 * 1024;
constexpr int kBuffer = 64 * 1024;

// A TCP relay in front of the origin that paces each connection's answer to rate bytes
// a second from its first byte, the way a slow path would, unless the connection's first
// request carries "X-Fast: 1". Its threads live as long as the bench.
class PacedOrigin {
 public:
  PacedOrigin(uint16_t origin, double rate) : origin_(origin), rate_(rate) {}

  // The port it listens on, 0 when it cannot.
  uint16_t Start() {
    listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address = LoopbackAddress(0);
    socklen_t size = sizeof address;
    if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&address), size) != 0 ||
        ::listen(listener_, 64) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &size) != 0)
      return 0;
    std::thread([this] { Accept(); }).detach();
    return ntohs(address.sin_port);
  }

 private:
  void Accept() {
    for (int client; (client = ::accept(listener_, nullptr, nullptr)) >= 0;) {
      std::thread([this, client] { Carry(client); }).detach();
    }
  }

  void Carry(int client) {
    const int server = ::socket(AF_INET, SOCK_STREAM, 0);
    const sockaddr_in address = LoopbackAddress(origin_);
    if (server < 0 ||
        ::connect(server, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
      ::close(client);
      if (server >= 0) ::close(server);
      return;
    }
    // Little in the kernel's buffers between the relay and the proxy: what was sent is
    // what the pace let out.
    ::setsockopt(client, SOL_SOCKET, SO_SNDBUF, &kBuffer, sizeof kBuffer);
    ::setsockopt(server, SOL_SOCKET, SO_RCVBUF, &kBuffer, sizeof kBuffer);
    std::atomic<int> fast{-1};  // unknown until the first request header is whole
    std::thread up([&] {
      std::string head;
      std::string chunk(16384, '\0');
      for (ssize_t n; (n = ::recv(client, chunk.data(), chunk.size(), 0)) > 0;) {
        if (fast < 0) {
          head.append(chunk.data(), static_cast<size_t>(n));
          std::string lower = head;
          for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
          if (lower.find("\r\n\r\n") != std::string::npos)
            fast = lower.find("\r\nx-fast: 1\r\n") != std::string::npos ? 1 : 0;
        }
        if (!SendAll(server, std::string_view(chunk.data(), static_cast<size_t>(n)))) break;
      }
      ::shutdown(server, SHUT_WR);
    });
    std::string chunk(16384, '\0');
    double tokens = kBurst;
    auto last = Clock::now();
    for (ssize_t n; (n = ::recv(server, chunk.data(), chunk.size(), 0)) > 0;) {
      if (fast != 1) {
        // A token bucket: rate bytes a second, at most kBurst saved up.
        for (;;) {
          const auto now = Clock::now();
          tokens = std::min<double>(kBurst, tokens + rate_ * std::chrono::duration<double>(now - last).count());
          last = now;
          if (tokens >= static_cast<double>(n)) break;
          std::this_thread::sleep_for(std::chrono::duration<double>((static_cast<double>(n) - tokens) / rate_));
        }
        tokens -= static_cast<double>(n);
      }
      if (!SendAll(client, std::string_view(chunk.data(), static_cast<size_t>(n)))) break;
    }
    ::shutdown(client, SHUT_WR);
    ::shutdown(server, SHUT_RD);
    up.join();
    ::close(client);
    ::close(server);
  }

  uint16_t origin_;
  double rate_;
  int listener_ = -1;
};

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
  double originRate = 2 << 20;
  long holderKib = 0;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--rounds") == 0) rounds = std::atoi(argv[i + 1]);
    if (std::strcmp(argv[i], "--video-rate") == 0) videoRate = std::strtoul(argv[i + 1], nullptr, 10);
    if (std::strcmp(argv[i], "--origin-rate") == 0) originRate = std::strtod(argv[i + 1], nullptr);
    if (std::strcmp(argv[i], "--holder-kib") == 0) holderKib = std::strtol(argv[i + 1], nullptr, 10);
  }
  OriginWorld world;
  if (!world.Start()) {
    std::fprintf(stderr, "cannot start nginx and the tracker\n");
    return 1;
  }
  PacedOrigin paced(world.Nginx().Port(), originRate);
  const uint16_t pacedPort = paced.Start();
  if (pacedPort == 0) {
    std::fprintf(stderr, "cannot start the paced relay\n");
    return 1;
  }
  const std::string video = VideoBytes(kVideoBytes, 81);
  world.Publish("seek.mp4", video);
  const std::string url = LoopbackUrl(pacedPort, "/seek.mp4");
  std::printf("origin paced to %.2f MiB/s per connection from its first byte, 2 s of video = "
              "%zu bytes; the origin alone would take %.3f s for them\n",
              originRate / 1048576.0, 2 * videoRate, 2.0 * static_cast<double>(videoRate) / originRate);
  ProxyProcess holder;
  if (holderKib > 0)
    holder.ownSettings = SettingsText() + "uploadLimit = " + std::to_string(holderKib) + "\n";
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
