// strumio-tracker: the tracker and report collector that the library talks to.

#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <string>

#include <arpa/inet.h>

#include "http_service.h"
#include "parent_prober.h"
#include "tracker_clock.h"
#include "tracker_options.h"
#include "udp_handlers.h"
#include "udp_listener.h"

namespace {

using namespace strumio::tracker;

// Descriptors kept free of HTTP connections: the database, the UDP sockets and the
// refusals answered past the cap.
constexpr uint64_t kSpareFiles = 256;

// Every connection is a descriptor: as many as the hard limit allows, and the connection
// cap within them.
HttpServerLimits HttpLimits(const TrackerOptions& options) {
  HttpServerLimits limits;
  rlimit files{};
  if (getrlimit(RLIMIT_NOFILE, &files) == 0) {
    files.rlim_cur = files.rlim_max;
    setrlimit(RLIMIT_NOFILE, &files);
    getrlimit(RLIMIT_NOFILE, &files);
  }
  const uint64_t room =
      files.rlim_cur > 2 * kSpareFiles ? files.rlim_cur - kSpareFiles : files.rlim_cur / 2;
  limits.maxConnections = std::min<uint64_t>(static_cast<uint64_t>(options.maxConnections), room);
  return limits;
}

int Serve(const TrackerOptions& options) {
  std::string error;
  std::unique_ptr<TrackerStore> store = OpenTrackerStore(options.dbPath, error);
  if (!store) {
    std::fprintf(stderr, "strumio-tracker: cannot open %s: %s\n",
                 DatabaseText(options.dbPath).c_str(), error.c_str());
    return 1;
  }
  TrackerCounters counters;
  const TrackerClock clock;
  HttpService http(*store, counters, options, clock, HttpLimits(options));
  const int httpPort = http.Bind(options.httpHost, options.httpPort);
  if (httpPort < 0) {
    // The usual reason below 1024; the server does not say which it met.
    const bool privileged = options.httpPort != 0 && options.httpPort < 1024 && ::geteuid() != 0;
    std::fprintf(stderr, "strumio-tracker: cannot listen on %s:%u%s\n", options.httpHost.c_str(),
                 options.httpPort,
                 privileged ? " (ports below 1024 need root or CAP_NET_BIND_SERVICE; --http "
                              "ADDR:PORT picks another)"
                            : "");
    return 1;
  }
  UdpHandlers handlers(*store, counters);
  TrackerStore& verifiedStore = *store;
  ParentProber prober([&verifiedStore, &clock](uint32_t address, uint16_t port) {
    verifiedStore.RecordVerifiedAddress(address, port, clock.NowMs());
  });
  if (options.checkParents) {
    if (!prober.Start(error)) {
      std::fprintf(stderr, "strumio-tracker: %s\n", error.c_str());
      return 1;
    }
    UdpHandlers::ParentCheck check;
    check.enabled = true;
    check.lifetimeMs = clock.NowMs() - LifetimeStartMs(options, clock.NowMs());
    for (const std::string& root : options.roots) {
      const size_t colon = root.rfind(':');
      in_addr address{};
      if (::inet_pton(AF_INET, root.substr(0, colon).c_str(), &address) == 1)
        check.trusted.emplace_back(address.s_addr,
                                   static_cast<uint16_t>(std::stoi(root.substr(colon + 1))));
    }
    check.probe = [&prober](uint32_t address, uint16_t port) { prober.Request(address, port); };
    handlers.SetParentCheck(std::move(check));
  }
  UdpListener udp(handlers);
  if (!udp.Open(options.httpHost, options.probePort, options.announcePort, error) ||
      !udp.Start(error)) {
    std::fprintf(stderr, "strumio-tracker: %s\n", error.c_str());
    return 1;
  }
  if (!http.Start()) {
    std::fprintf(stderr, "strumio-tracker: the HTTP server did not start\n");
    return 1;
  }
  // Whoever started us reads the ports from this first line.
  std::printf("strumio-tracker http=%s:%d probe=%u announce=%u\n", options.httpHost.c_str(),
              httpPort, udp.ProbePort(), udp.AnnouncePort());
  std::fflush(stdout);

  // The signals are blocked in every thread; this one takes them, and prunes in between.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGTERM);
  sigaddset(&stopSignals, SIGINT);
  const timespec interval{static_cast<time_t>(options.pruneIntervalSeconds), 0};
  for (;;) {
    const int signal = sigtimedwait(&stopSignals, nullptr, &interval);
    if (signal == SIGTERM || signal == SIGINT) break;
    if (signal < 0 && errno == EAGAIN) {
      counters.holdingsPruned += store->PruneBefore(LifetimeStartMs(options, clock.NowMs()));
    }
  }
  http.Stop();
  udp.Stop();
  prober.Stop();
  std::printf("strumio-tracker stopped\n");
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  TrackerOptions options;
  std::string error;
  if (!ParseTrackerOptions(argc, argv, options, error)) {
    std::fprintf(stderr, "strumio-tracker: %s\nTry 'strumio-tracker --help'.\n", error.c_str());
    return 2;
  }
  if (options.help) {
    std::fputs(TrackerUsage(), stdout);
    return 0;
  }
  // Blocked before any thread starts, so that every thread inherits the mask.
  sigset_t blocked;
  sigemptyset(&blocked);
  sigaddset(&blocked, SIGTERM);
  sigaddset(&blocked, SIGINT);
  pthread_sigmask(SIG_BLOCK, &blocked, nullptr);
  signal(SIGPIPE, SIG_IGN);
  try {
    return Serve(options);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "strumio-tracker: %s\n", e.what());
  } catch (...) {
    std::fprintf(stderr, "strumio-tracker: unexpected failure\n");
  }
  return 1;
}
