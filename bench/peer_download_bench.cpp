// A 64 MiB video fetched from share clients alone on loopback, from 2 and 4 `strumio
// share` processes, each beside a bare request/answer run of our own with as many senders
// on the same machine: 42-byte requests, five 1054-byte answers to each, 128 requests
// outstanding per sender. The peers-only fetch runs with the share clients' amplification
// guard and without it, and with `packedRequests = 0` (every request in a datagram of its
// own). The forms run interleaved round by round; rates in MB/s and CPU seconds per GiB on
// both sides, and the medians of the downloader's CPU over the bare receiver's. Run by hand:
//
//   build/bench/peer_download_bench [rounds, default 3] [share client counts, default 2 4]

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

// Takes the bare pair first: a forked server and a forked client exchange datagrams, and wait4
// yields each child's CPU time. Then, for each share client count, a group of peers is started,
// this process fetches the video from them, and CPU use is the difference between counters read
// before and after the fetch. Both routes fill the same Figures, so Print can set them side by
// side, and the bare pair's seconds are the base of the final ratio.
constexpr size_t kBytes = 64 * 1048576;
constexpr double kGiB = 1073741824.0;

double Seconds(const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; }

// User plus system time of this process since it began, so callers read it twice and subtract.
// RUSAGE_SELF leaves out child processes; the share clients are read through ProcessCpu instead.
double SelfCpu() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return Seconds(usage.ru_utime) + Seconds(usage.ru_stime);
}

// utime + stime of a process from /proc, in seconds.
double ProcessCpu(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The command name stands in parentheses and may itself hold spaces or a ')', so the fields are
  // counted from the last ')'.
  const size_t close = text.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream fields(text.substr(close + 2));
  std::string skip;
  for (int i = 0; i < 11; ++i) fields >> skip;  // state .. cmajflt
  double user = 0, system = 0;
  fields >> user >> system;
  // Both fields are in clock ticks: at 100 ticks per second, 250 user and 50 system ticks give 3.0
  // s.
  return (user + system) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

int BoundSocket(sockaddr_in& address) {
  const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  const int size = 4 << 20;
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
  // Port 0 lets the kernel pick a free one; getsockname then writes the chosen port into address,
  // which the caller passes on to the other side.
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
    // One byte is BarePair's stop signal. _exit skips the exit handlers and stdio buffers that the
    // child inherited from its parent.
    if (n == 1) ::_exit(0);
    if (n != 42) continue;
    // Each answer carries the request's first four bytes and, in byte 4, its place among the five;
    // the rest stays zero.
    std::memcpy(answer, request, 4);
    for (uint8_t i = 0; i < 5; ++i) {
      answer[4] = i;
      ::sendto(fd, answer, sizeof answer, 0, reinterpret_cast<sockaddr*>(&from), length);
    }
  }
}

// Keeps 128 requests out at each sender until kBytes of answer payload (1024 bytes each)
// arrived from all of them.
[[noreturn]] void BareClient(const std::vector<sockaddr_in>& servers) {
  sockaddr_in own{};
  const int fd = BoundSocket(own);
  uint8_t request[42] = {};
  uint8_t answer[2048];
  uint32_t sent = 0;
  size_t answers = 0, needed = kBytes / 1024;
  auto send = [&](const sockaddr_in& to) {
    std::memcpy(request, &sent, 4);
    ::sendto(fd, request, sizeof request, 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
    ++sent;
  };
  auto window = [&] {
    for (const sockaddr_in& server : servers)
      for (int i = 0; i < 128; ++i) send(server);
  };
  window();
  std::vector<size_t> sinceSend(servers.size(), 0);
  while (answers < needed) {
    pollfd watched{fd, POLLIN, 0};
    if (::poll(&watched, 1, 50) <= 0) {
      window();  // lost answers: the windows again
      continue;
    }
    sockaddr_in from{};
    socklen_t length = sizeof from;
    if (::recvfrom(fd, answer, sizeof answer, 0, reinterpret_cast<sockaddr*>(&from), &length) !=
        1054)
      continue;
    ++answers;
    for (size_t i = 0; i < servers.size(); ++i) {
      if (servers[i].sin_port != from.sin_port) continue;
      if (++sinceSend[i] == 5) {
        sinceSend[i] = 0;
        send(servers[i]);
      }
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

Figures BareRun(int senders) {
  std::vector<sockaddr_in> addresses(static_cast<size_t>(senders));
  std::vector<int> fds;
  std::vector<pid_t> servers;
  for (sockaddr_in& address : addresses) {
    fds.push_back(BoundSocket(address));
    const pid_t server = ::fork();
    if (server == 0) BareServer(fds.back());
    servers.push_back(server);
  }
  const auto begin = Clock::now();
  const pid_t client = ::fork();
  if (client == 0) BareClient(addresses);
  rusage clientUsage{};
  int status = 0;
  ::wait4(client, &status, 0, &clientUsage);
  const double seconds = std::chrono::duration<double>(Clock::now() - begin).count();
  double serving = 0;
  for (size_t i = 0; i < servers.size(); ++i) {
    const uint8_t stop = 0;
    ::sendto(fds[i], &stop, 1, 0, reinterpret_cast<sockaddr*>(&addresses[i]), sizeof addresses[i]);
    rusage serverUsage{};
    ::wait4(servers[i], &status, 0, &serverUsage);
    serving += Seconds(serverUsage.ru_utime) + Seconds(serverUsage.ru_stime);
    ::close(fds[i]);
  }
  return {seconds, Seconds(clientUsage.ru_utime) + Seconds(clientUsage.ru_stime), serving};
}

// The forms of a peers-only fetch: the share clients' amplification guard on or off, and
// our requests packed into one datagram per session at a time or sent one by one.
struct Form {
  const char* name;
  bool guard, packed;
};
constexpr Form kForms[] = {
    {"", true, true},
    {", no guard", false, true},
    {", a datagram a request", true, false},
};

// One peers-only fetch from `clients` share clients in a form, and the requests they
// refused; false when the world cannot be made or the bytes are not the video's.
bool PeerRun(const TestVideo& video, int clients, const Form& form, Figures& figures,
             long long& refused) {
  PeerWorld world;
  if (!form.packed) world.librarySettings = "packedRequests = 0\n";
  const auto started = world.Start(clients, video, form.guard ? "" : "amplificationGuard = 0\n");
  if (!started || !world.WaitListed(video, clients)) {
    std::fprintf(stderr, "cannot start %d share clients: %s\n", clients,
                 started ? "not listed in time" : started.message());
    return false;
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
    return false;
  }
  figures = {seconds, SelfCpu() - cpuBefore, serving};
  // What the guard held back shows in the clients' status files within a second.
  std::this_thread::sleep_for(std::chrono::milliseconds(1200));
  refused = 0;
  for (const auto& peer : world.peers) refused += std::atoll(peer->Status()["refused"].c_str());
  return true;
}

double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values.empty() ? 0 : values[values.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
  std::vector<int> counts;
  for (int i = 2; i < argc; ++i) counts.push_back(std::max(1, std::atoi(argv[i])));
  if (counts.empty()) counts = {2, 4};
  const TestVideo video = MakeVideo("http://127.0.0.1:9/v/bench.flv", kBytes, 5);
  // Per count: the bare run and the peers-only fetch in every form, round by round.
  constexpr size_t kFormCount = sizeof kForms / sizeof kForms[0];
  struct Series {
    std::vector<double> bare;                      // receiver CPU s/GiB
    std::vector<double> peers[kFormCount];          // downloader CPU s/GiB
  };
  std::vector<Series> series(counts.size());
  const double gib = kBytes / kGiB;
  for (int round = 0; round < rounds; ++round) {
    for (size_t k = 0; k < counts.size(); ++k) {
      const int n = counts[k];
      const Figures bare = BareRun(n);
      Print(("bare, " + std::to_string(n) + " senders").c_str(), bare);
      series[k].bare.push_back(bare.downloaderCpu / gib);
      for (size_t i = 0; i < kFormCount; ++i) {
        Figures f{};
        long long refused = 0;
        if (!PeerRun(video, n, kForms[i], f, refused)) return 1;
        const std::string what = "peers-only, " + std::to_string(n) + " share clients" + kForms[i].name;
        Print(what.c_str(), f);
        std::printf("%38s %.2fx the bare run's time, %lld requests refused\n", "",
                    bare.seconds / f.seconds, refused);
        series[k].peers[i].push_back(f.downloaderCpu / gib);
      }
    }
  }
  std::printf("\nmedians of %d rounds, downloader CPU s/GiB\n", rounds);
  for (size_t k = 0; k < counts.size(); ++k) {
    const double bare = Median(series[k].bare);
    std::printf("%d senders: bare %.2f", counts[k], bare);
    for (size_t i = 0; i < kFormCount; ++i) {
      const double peers = Median(series[k].peers[i]);
      std::printf(", peers-only%s %.2f (%.2fx)", kForms[i].name, peers, peers / bare);
    }
    std::printf("\n");
  }
  return 0;
}
