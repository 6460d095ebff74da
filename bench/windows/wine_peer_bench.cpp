// Peer receive speed under Wine, in one run:
//   bare receiver: bare_udp_receiver.exe under Wine takes what a Linux sender blasts at it
//                  (1054-byte datagrams, the size of a block answer, as fast as sendmmsg
//                  goes): the most Wine's Winsock hands a program; then the same with the
//                  library's receive form alone (WSAEventSelect, a wait, non-blocking
//                  reads until none is left);
//   downloader:    strumio.exe fetch --peers-only under Wine gets a video from Linux
//                  strumio share clients (the Linux fetch cached and published it first),
//                  with its requests packed and with each in a datagram of its own
//                  (packedRequests 1 and 0 in the registry);
//   share client:  strumio.exe share under Wine serves that video to Linux peers-only
//                  fetches.
// Figures are MiB/s of received bytes; the last line is the downloader's share of the
// bare receiver's.
//
// Each figure is the median of ROUNDS rounds of both.
//
// Usage: WINEPREFIX=build-windows/wine
//          wine_peer_bench WINDOWS_BUILD [MIB] [SECONDS] [ROUNDS] [SHARERS]
//   WINDOWS_BUILD holds bin/strumio.exe and bin/bare_udp_receiver.exe; MIB is the
//   video's size (default 64), SECONDS the blast's length (default 3), ROUNDS 3, SHARERS
//   the Linux share clients (default 1).

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <deque>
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

double BareReceiver(WineWorld& world, const std::string& program, double seconds, int round,
                    bool drain) {
  ChildProcess receiver;
  const fs::path output =
      world.Root() / ("bare-" + std::string(drain ? "drain-" : "") + std::to_string(round) + ".txt");
  if (!world.StartWindowsProgram(receiver, program, drain ? std::vector<std::string>{"drain"}
                                                          : std::vector<std::string>{},
                                 output))
    Fail("cannot start " + program);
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
  std::printf("%s %s", drain ? "drain receiver:" : "bare receiver: ",
              text.substr(text.find("received")).c_str());
  return MibPerSecond(ReadText(output));
}

// A video on nginx, cached and published by a Linux fetch and served by a Linux share
// client, for the Windows downloads that follow.
class PeerSide {
 public:
  PeerSide(WineWorld& world, size_t mib, int sharers)
      : world_(world), video_(VideoBytes(mib << 20, 29)) {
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
    // Each further share client serves a copy of the cache (its own folder, its own user).
    const size_t fragments = (video_.size() + 2097151) / 2097152;
    for (int i = 0; i < sharers; ++i) {
      const fs::path folder =
          i == 0 ? cache : world.Root() / ("linux-cache-" + std::to_string(i));
      if (i > 0) fs::copy(cache, folder, fs::copy_options::recursive);
      const fs::path output = world.Root() / ("linux-share-" + std::to_string(i) + ".txt");
      world.StartLinuxTool(shares_.emplace_back(),
                           {"share", folder.string(), "--keepalive", "2000"}, output);
      if (!WaitForText(output, std::to_string(fragments) + " fragments announced", 60s))
        Fail("a Linux share client announced nothing: " + ReadText(output));
    }
  }
  ~PeerSide() {
    for (ChildProcess& share : shares_) share.Stop(SIGINT, 30s);
  }

  // strumio.exe fetch --peers-only into a cache of its own, its requests packed or each in
  // a datagram of its own (packedRequests): its MiB/s.
  double Download(int round, bool packed) {
    if (!world_.SetSetting("packedRequests", packed ? 1 : 0)) Fail("wine reg add failed");
    const std::string name = "windows-" + std::to_string(round) + (packed ? "" : "-single");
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
    std::printf("downloader%s: %zu MiB from %zu Linux share clients in %.3f s (first byte "
                "after %.3f s): %.1f MiB/s\n",
                packed ? "   " : ", a datagram a request", video_.size() >> 20, shares_.size(),
                NumberAfter(text, "end of body after "),
                NumberAfter(text, "first body byte after "), MibPerSecond(text));
    return MibPerSecond(text);
  }

  // The other way: the Linux share clients stop (and withdraw their announcements),
  // strumio.exe share serves a copy of their cache, and Linux peers-only fetches take the
  // video from it alone: their MiB/s.
  std::vector<double> ServeFromWine(int rounds) {
    for (ChildProcess& share : shares_) share.Stop(SIGINT, 30s);
    const fs::path cache = world_.Root() / "windows-share-cache";
    fs::copy(world_.Root() / "linux-cache", cache, fs::copy_options::recursive);
    ChildProcess share;
    const fs::path shareOutput = world_.Root() / "windows-share.txt";
    world_.StartWindowsTool(share, {"share", WinePath(cache), "--keepalive", "2000"}, shareOutput);
    const size_t fragments = (video_.size() + 2097151) / 2097152;
    if (!WaitForText(shareOutput, std::to_string(fragments) + " fragments announced", 60s))
      Fail("strumio.exe share announced nothing: " + ReadText(shareOutput));
    std::vector<double> rates;
    for (int round = 0; round < rounds; ++round) {
      const std::string name = "linux-peer-" + std::to_string(round);
      const fs::path fetchCache = world_.Root() / (name + "-cache");
      fs::create_directory(fetchCache);
      const fs::path output = world_.Root() / (name + ".txt");
      const fs::path saved = world_.Root() / (name + ".flv");
      ChildProcess fetch;
      world_.StartLinuxTool(fetch,
                            {"fetch", url_, "--peers-only", "-o", saved.string(), "--cache",
                             fetchCache.string()},
                            output);
      if (ExitCode(fetch.Wait(300s)) != 0) Fail("the Linux fetch failed: " + ReadText(output));
      if (ReadText(saved) != video_) Fail("the Linux fetch saved other bytes");
      fs::remove(saved);
      fs::remove_all(fetchCache);
      const std::string text = ReadText(output);
      std::printf("share client:  %zu MiB from strumio.exe share to a Linux fetch in %.3f s: "
                  "%.1f MiB/s\n",
                  video_.size() >> 20, NumberAfter(text, "end of body after "), MibPerSecond(text));
      rates.push_back(MibPerSecond(text));
    }
    share.Stop(SIGINT, 30s);
    return rates;
  }

 private:
  WineWorld& world_;
  const std::string video_;
  TempDir site_{"strumio-wine-bench-site"};
  NginxServer nginx_{{site_.Path(), "", ""}};
  std::string url_;
  std::deque<ChildProcess> shares_;
};

double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) Fail("usage: wine_peer_bench WINDOWS_BUILD [MIB] [SECONDS] [ROUNDS] [SHARERS]");
  const fs::path build = fs::absolute(argv[1]);
  const size_t mib = argc > 2 ? static_cast<size_t>(std::atoi(argv[2])) : 64;
  const double seconds = argc > 3 ? std::atof(argv[3]) : 3.0;
  const int rounds = argc > 4 ? std::max(1, std::atoi(argv[4])) : 3;
  const int sharers = argc > 5 ? std::max(1, std::atoi(argv[5])) : 1;
  ::setenv("STRUMIO_WINE", "/usr/bin/wine", 0);
  ::setenv("STRUMIO_WINDOWS_TOOL", (build / "bin" / "strumio.exe").c_str(), 0);
  ::setenv("WINEDEBUG", "-all", 0);
  WineWorld world;
  if (const auto started = world.Start(); !started) Fail(started.message());
  PeerSide peers(world, mib, sharers);
  // Rounds of both, one after the other, so that a busy spell of the machine falls on both.
  const std::string receiver = (build / "bin" / "bare_udp_receiver.exe").string();
  std::vector<double> bare, drained, peer, single;
  for (int round = 0; round < rounds; ++round) {
    bare.push_back(BareReceiver(world, receiver, seconds, round, false));
    drained.push_back(BareReceiver(world, receiver, seconds, round, true));
    peer.push_back(peers.Download(round, true));
    single.push_back(peers.Download(round, false));
  }
  world.SetSetting("packedRequests", 1);
  const double served = Median(peers.ServeFromWine(rounds));
  const double b = Median(bare), d = Median(drained), p = Median(peer), s = Median(single);
  std::printf("medians of %d rounds: bare receiver %.1f MiB/s, drain receiver %.1f MiB/s (%.2f), "
              "downloader %.1f MiB/s: %.2f of the bare receiver; a datagram a request %.1f "
              "MiB/s: %.2f\n",
              rounds, b, d, b > 0 ? d / b : 0.0, p, b > 0 ? p / b : 0.0, s, b > 0 ? s / b : 0.0);
  std::printf("median of the share client under Wine: %.1f MiB/s served\n", served);
  return 0;
}
