// Peer receive speed under Wine, in one run:
//   bare receiver: bare_udp_receiver.exe under Wine takes what a Linux sender blasts at it
//                  (1054-byte datagrams, the size of a block answer, as fast as sendmmsg
//                  goes): the most Wine's Winsock hands a program;
//   downloader:    strumio.exe fetch --peers-only under Wine gets a video from a Linux
//                  strumio share (the Linux fetch cached and published it first).
// Figures are MiB/s of received bytes; the last line is the downloader's share of the
// bare receiver's.
//
// Each figure is the median of ROUNDS rounds of both.
//
// Usage: WINEPREFIX=build-windows/wine wine_peer_bench WINDOWS_BUILD [MIB] [SECONDS] [ROUNDS]
//   WINDOWS_BUILD holds bin/strumio.exe and bin/bare_udp_receiver.exe; MIB is the
//   video's size (default 64), SECONDS the blast's length (default 3), ROUNDS 3.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "platform/file_descriptor.h"
#include "support/nginx_server.h"
#include "support/temp_dir.h"
#include "support/video_bytes.h"
#include "wine_world.h"

namespace {

using namespace strumio;
using namespace strumio::test;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr size_t kAnswerSize = 1054;
constexpr unsigned kBatch = 32;

[[noreturn]] void Fail(const std::string& why) {
  std::fprintf(stderr, "wine_peer_bench: %s\n", why.c_str());
  std::exit(1);
}

double NumberAfter(const std::string& text, const std::string& before) {
  const size_t at = text.find(before);
  return at == std::string::npos ? -1 : std::atof(text.c_str() + at + before.size());
}

// The number just before the first "MiB/s" of text.
double MibPerSecond(const std::string& text) {
  const size_t at = text.find(" MiB/s");
  if (at == std::string::npos) return -1;
  size_t start = at;
  while (start > 0 && (std::isdigit(static_cast<unsigned char>(text[start - 1])) ||
                       text[start - 1] == '.'))
    --start;
  return std::atof(text.c_str() + start);
}

double BareReceiver(WineWorld& world, const std::string& program, double seconds, int round) {
  ChildProcess receiver;
  const fs::path output = world.Root() / ("bare-" + std::to_string(round) + ".txt");
  if (!world.StartWindowsProgram(receiver, program, {}, output)) Fail("cannot start " + program);
  if (!WaitForText(output, "port ", 60s)) Fail("the bare receiver told no port");
  const int port = static_cast<int>(NumberAfter(ReadText(output), "port "));

  platform::FileDescriptor sender(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  to.sin_port = htons(static_cast<uint16_t>(port));
  std::vector<uint8_t> datagram(kAnswerSize, 0x5A);
  std::vector<iovec> vectors(kBatch, iovec{datagram.data(), datagram.size()});
  std::vector<mmsghdr> messages(kBatch);
  for (unsigned i = 0; i < kBatch; ++i) {
    messages[i] = mmsghdr{};
    messages[i].msg_hdr.msg_name = &to;
    messages[i].msg_hdr.msg_namelen = sizeof to;
    messages[i].msg_hdr.msg_iov = &vectors[i];
    messages[i].msg_hdr.msg_iovlen = 1;
  }
  const auto end = Clock::now() + std::chrono::duration<double>(seconds);
  while (Clock::now() < end) ::sendmmsg(sender.Get(), messages.data(), kBatch, 0);
  if (ExitCode(receiver.Wait(60s)) != 0) Fail("the bare receiver failed: " + ReadText(output));
  const std::string text = ReadText(output);
  std::printf("bare receiver: %s", text.substr(text.find("received")).c_str());
  return MibPerSecond(ReadText(output));
}

// A video on nginx, cached and published by a Linux fetch and served by a Linux share
// client, for the Windows downloads that follow.
class PeerSide {
 public:
  PeerSide(WineWorld& world, size_t mib) : world_(world), video_(VideoBytes(mib << 20, 29)) {
    site_.WriteFile("v.flv", video_);
    if (!nginx_.Start()) Fail("nginx did not start");
    url_ = nginx_.Url("/v.flv");
    const fs::path cache = world.Root() / "linux-cache";
    fs::create_directory(cache);
    ChildProcess fetch;
    const fs::path fetchOutput = world.Root() / "linux-fetch.txt";
    world.StartLinuxTool(fetch,
                         {"fetch", url_, "-o", (world.Root() / "linux.flv").string(), "--cache",
                          cache.string()},
                         fetchOutput);
    if (ExitCode(fetch.Wait(120s)) != 0) Fail("the Linux fetch failed: " + ReadText(fetchOutput));
    const fs::path shareOutput = world.Root() / "linux-share.txt";
    world.StartLinuxTool(share_, {"share", cache.string(), "--keepalive", "2000"}, shareOutput);
    const size_t fragments = (video_.size() + 2097151) / 2097152;
    if (!WaitForText(shareOutput, std::to_string(fragments) + " fragments announced", 60s))
      Fail("the Linux share client announced nothing: " + ReadText(shareOutput));
  }
  ~PeerSide() { share_.Stop(SIGINT, 30s); }

  // strumio.exe fetch --peers-only into a cache of its own: its MiB/s.
  double Download(int round) {
    const std::string name = "windows-" + std::to_string(round);
    const fs::path cache = world_.Root() / (name + "-cache");
    fs::create_directory(cache);
    ChildProcess fetch;
    const fs::path output = world_.Root() / (name + ".txt");
    const fs::path saved = world_.Root() / (name + ".flv");
    world_.StartWindowsTool(
        fetch, {"fetch", url_, "--peers-only", "-o", WinePath(saved), "--cache", WinePath(cache)},
        output);
    if (ExitCode(fetch.Wait(300s)) != 0) Fail("strumio.exe fetch failed: " + ReadText(output));
    if (ReadText(saved) != video_) Fail("strumio.exe saved other bytes");
    fs::remove(saved);
    fs::remove_all(cache);
    const std::string text = ReadText(output);
    std::printf("downloader:    %zu MiB from a Linux share client in %.3f s (first byte after "
                "%.3f s): %.1f MiB/s\n",
                video_.size() >> 20, NumberAfter(text, "end of body after "),
                NumberAfter(text, "first body byte after "), MibPerSecond(text));
    return MibPerSecond(text);
  }

 private:
  WineWorld& world_;
  const std::string video_;
  TempDir site_{"strumio-wine-bench-site"};
  NginxServer nginx_{{site_.Path(), "", ""}};
  std::string url_;
  ChildProcess share_;
};

double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) Fail("usage: wine_peer_bench WINDOWS_BUILD [MIB] [SECONDS] [ROUNDS]");
  const fs::path build = fs::absolute(argv[1]);
  const size_t mib = argc > 2 ? static_cast<size_t>(std::atoi(argv[2])) : 64;
  const double seconds = argc > 3 ? std::atof(argv[3]) : 3.0;
  const int rounds = argc > 4 ? std::max(1, std::atoi(argv[4])) : 3;
  ::setenv("STRUMIO_WINE", "/usr/bin/wine", 0);
  ::setenv("STRUMIO_WINDOWS_TOOL", (build / "bin" / "strumio.exe").c_str(), 0);
  ::setenv("WINEDEBUG", "-all", 0);
  WineWorld world;
  if (const auto started = world.Start(); !started) Fail(started.message());
  PeerSide peers(world, mib);
  // Rounds of both, one after the other, so that a busy spell of the machine falls on both.
  std::vector<double> bare, peer;
  for (int round = 0; round < rounds; ++round) {
    bare.push_back(BareReceiver(world, (build / "bin" / "bare_udp_receiver.exe").string(), seconds,
                                round));
    peer.push_back(peers.Download(round));
  }
  const double b = Median(bare), p = Median(peer);
  std::printf("medians of %d rounds: bare receiver %.1f MiB/s, downloader %.1f MiB/s: %.2f of the "
              "bare receiver\n",
              rounds, b, p, b > 0 ? p / b : 0.0);
  return 0;
}
