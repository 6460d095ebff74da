// A 64 MiB video fetched from share clients alone on loopback, from 1, 2 and 4 `strumio
// share` processes (with their amplification guard and without it), beside a bare
// request/answer pair of our own on the same machine:
// 42-byte requests, five 1054-byte answers to each, 128 requests outstanding. Rates in
// MB/s and CPU seconds per GiB on both sides. Run by hand:
//
//   build/bench/peer_download_bench [share client counts, default 1 2 4]

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "peer_world.h"

using namespace strumio::test;
using Clock = std::chrono::steady_clock;

namespace {

constexpr size_t kBytes = 64 * 1048576;
constexpr double kGiB = 1073741824.0;

double Seconds(const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; }

double SelfCpu() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return Seconds(usage.ru_utime) + Seconds(usage.ru_stime);
}

// utime + stime of a process from /proc, in seconds.
double ProcessCpu(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const size_t close = text.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream fields(text.substr(close + 2));
  std::string skip;
  for (int i = 0; i < 11; ++i) fields >> skip;  // state .. cmajflt
  double user = 0, system = 0;
  fields >> user >> system;
  return (user + system) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

int BoundSocket(sockaddr_in& address) {
  const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  const int size = 4 << 20;
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
  address = {};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  socklen_t length = sizeof address;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  return fd;
}

// Answers every 42-byte request with five 1054-byte datagrams until told to stop.
[[noreturn]] void BareServer(int fd) {
  uint8_t request[64];
  uint8_t answer[1054] = {};
  for (;;) {
    sockaddr_in from{};
    socklen_t length = sizeof from;
    const ssize_t n =
        ::recvfrom(fd, request, sizeof request, 0, reinterpret_cast<sockaddr*>(&from), &length);
    if (n == 1) ::_exit(0);
    if (n != 42) continue;
    std::memcpy(answer, request, 4);
    for (uint8_t i = 0; i < 5; ++i) {
      answer[4] = i;
      ::sendto(fd, answer, sizeof answer, 0, reinterpret_cast<sockaddr*>(&from), length);
    }
  }
}

// Keeps 128 requests out until kBytes of answer payload (1024 bytes each) arrived.
[[noreturn]] void BareClient(const sockaddr_in& server) {
  sockaddr_in own{};
  const int fd = BoundSocket(own);
  ::connect(fd, reinterpret_cast<const sockaddr*>(&server), sizeof server);
  uint8_t request[42] = {};
  uint8_t answer[2048];
  uint32_t sent = 0;
  size_t answers = 0, needed = kBytes / 1024;
  auto send = [&] {
    std::memcpy(request, &sent, 4);
    ::send(fd, request, sizeof request, 0);
    ++sent;
  };
  for (int i = 0; i < 128; ++i) send();
  size_t sinceSend = 0;
  while (answers < needed) {
    pollfd watched{fd, POLLIN, 0};
    if (::poll(&watched, 1, 50) <= 0) {
      for (int i = 0; i < 128; ++i) send();  // lost answers: the window again
      continue;
    }
    if (::recv(fd, answer, sizeof answer, 0) != 1054) continue;
    ++answers;
    if (++sinceSend == 5) {
      sinceSend = 0;
      send();
    }
  }
  ::_exit(0);
}

struct Figures {
  double seconds, downloaderCpu, serverCpu;
};

void Print(const char* what, const Figures& f) {
  std::printf("%-38s %8.1f MB/s   downloader %6.2f CPU s/GiB   serving %6.2f CPU s/GiB\n", what,
              kBytes / f.seconds / 1e6, f.downloaderCpu / (kBytes / kGiB),
              f.serverCpu / (kBytes / kGiB));
}

Figures BarePair() {
  sockaddr_in address{};
  const int fd = BoundSocket(address);
  const pid_t server = ::fork();
  if (server == 0) BareServer(fd);
  const auto begin = Clock::now();
  const pid_t client = ::fork();
  if (client == 0) BareClient(address);
  rusage clientUsage{}, serverUsage{};
  int status = 0;
  ::wait4(client, &status, 0, &clientUsage);
  const double seconds = std::chrono::duration<double>(Clock::now() - begin).count();
  const uint8_t stop = 0;
  ::sendto(fd, &stop, 1, 0, reinterpret_cast<sockaddr*>(&address), sizeof address);
  ::wait4(server, &status, 0, &serverUsage);
  ::close(fd);
  return {seconds, Seconds(clientUsage.ru_utime) + Seconds(clientUsage.ru_stime),
          Seconds(serverUsage.ru_utime) + Seconds(serverUsage.ru_stime)};
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<int> counts;
  for (int i = 1; i < argc; ++i) counts.push_back(std::max(1, std::atoi(argv[i])));
  if (counts.empty()) counts = {1, 2, 4};
  const Figures bare = BarePair();
  Print("bare pair", bare);
  const TestVideo video = MakeVideo("http://127.0.0.1:9/v/bench.flv", kBytes, 5);
  // Each count twice: the share clients with their amplification guard (the default) and
  // without it, to show that the guard costs our own downloader nothing.
  for (const int clients : counts) {
    for (const bool guard : {true, false}) {
      PeerWorld world;
      if (!world.Start(clients, video, guard ? "" : "amplificationGuard = 0\n") ||
          !world.WaitListed(video, clients)) {
        std::fprintf(stderr, "cannot start %d share clients\n", clients);
        return 1;
      }
      double servingBefore = 0;
      for (const auto& peer : world.peers) servingBefore += ProcessCpu(peer->Pid());
      const double cpuBefore = SelfCpu();
      const auto begin = Clock::now();
      const Received got = world.FetchCompared(video, std::chrono::seconds(300));
      const double seconds = std::chrono::duration<double>(Clock::now() - begin).count();
      double serving = -servingBefore;
      for (const auto& peer : world.peers) serving += ProcessCpu(peer->Pid());
      if (!got.ended || got.bodyDiffers || got.bodyBytes != video.bytes.size()) {
        std::fprintf(stderr, "%d share clients: %zu bytes, not the video\n", clients, got.bodyBytes);
        return 1;
      }
      const Figures f{seconds, SelfCpu() - cpuBefore, serving};
      const std::string what = "peers-only, " + std::to_string(clients) + " share client" +
                               (clients > 1 ? "s" : "") + (guard ? "" : ", no guard");
      Print(what.c_str(), f);
      // What the guard held back shows in the clients' status files within a second.
      std::this_thread::sleep_for(std::chrono::milliseconds(1200));
      long long refused = 0;
      for (const auto& peer : world.peers) refused += std::atoll(peer->Status()["refused"].c_str());
      std::printf("%38s %.2fx the bare pair, %lld requests refused\n", "", bare.seconds / seconds,
                  refused);
    }
  }
  return 0;
}
