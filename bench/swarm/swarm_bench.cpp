// The swarm benchmark: viewers on hosts of their own in network namespaces, each behind
// its own strumio proxy, a rate-held origin, the tracker and the root; what the users see
// (time to the last byte, bytes from the origin and from peers) per scenario, as a table
// and a PNG plot. Root only. See bench/swarm/README.md.

#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "swarm_bed.h"

namespace strumio::test {
namespace {

using namespace std::chrono_literals;

struct Settings {
  std::string scenario;
  std::filesystem::path out = "swarm-results";
  size_t mib = 64;
  std::string rate = "2m";
  int viewers = 16;
  double interval = 4;
  bool keep = false;
};

double Mib(long long bytes) {
  return static_cast<double>(bytes) / 1048576;
}

// What a scenario found; its checks failed when any line of failures is set.
struct Outcome {
  std::vector<std::string> failures;
  void Check(bool ok, const std::string& what) {
    if (!ok) failures.push_back(what);
  }
};

// Byte-exactness of every ended view, checked rather than printed.
void CheckExact(const SwarmBed& swarm, Outcome& outcome) {
  for (const SwarmBed::Host& host : swarm.hosts)
    if (host.view.started)
      outcome.Check(host.view.ended && host.view.exact,
                    host.name + "'s copy is not the origin's: " + host.view.failure);
}

bool Setup(SwarmBed& swarm, Outcome& outcome) {
  if (swarm.Start()) return true;
  outcome.Check(false, "the bed did not start: " + swarm.Error());
  return false;
}

// Four holders, one viewer; then curl and aria2c -x4 from the origin on a host of their own.
Outcome Seeded(const Settings& settings) {
  Outcome outcome;
  SwarmBed::Options options;
  options.videoBytes = settings.mib << 20;
  options.originRate = settings.rate;
  if (settings.keep) options.workDir = settings.out / "seeded-work";
  SwarmBed swarm(options);
  if (!Setup(swarm, outcome)) return outcome;
  for (int i = 0; i < 4; ++i) {
    const int host = swarm.AddHost();
    if (host < 0 || !swarm.Seed(host) || !swarm.StartProxy(host)) {
      outcome.Check(false, swarm.Error());
      return outcome;
    }
  }
  const int viewer = swarm.AddHost();
  const int direct = swarm.AddHost();
  if (viewer < 0 || direct < 0 || !swarm.PublishMetafile() || !swarm.WaitListed(4, 30s) ||
      !swarm.StartProxy(viewer)) {
    outcome.Check(false, swarm.Error());
    return outcome;
  }
  std::printf("seeded: 4 holders of %zu MiB, origin limit_rate %s per connection\n",
              settings.mib, settings.rate.c_str());
  swarm.StartView(viewer);
  outcome.Check(swarm.AwaitViews(600s), swarm.Error());
  swarm.CollectSources();
  const SwarmBed::View viewed = swarm.hosts[viewer].view;

  swarm.StartDirect(direct, "curl");
  outcome.Check(swarm.AwaitViews(900s), swarm.Error());
  const SwarmBed::View curl = swarm.hosts[direct].view;
  outcome.Check(curl.exact, "curl's copy: " + curl.failure);
  swarm.StartDirect(direct, "aria2c");
  outcome.Check(swarm.AwaitViews(900s), swarm.Error());
  const SwarmBed::View aria = swarm.hosts[direct].view;
  outcome.Check(aria.exact, "aria2c's copy: " + aria.failure);
  CheckExact(swarm, outcome);

  std::printf("%-22s %9s %10s %10s %7s  %s\n", "fetch", "time s", "origin MiB", "peers MiB",
              "peers", "exact");
  const auto row = [&](const char* name, const SwarmBed::View& v) {
    const double total = Mib(std::max(0ll, v.originBytes) + std::max(0ll, v.peerBytes));
    std::printf("%-22s %9.2f %10.1f %10.1f %6.1f%%  %s\n", name, v.seconds, Mib(v.originBytes),
                Mib(v.peerBytes), total > 0 ? 100 * Mib(v.peerBytes) / total : 0.0,
                v.exact ? "yes" : "NO");
  };
  row("strumio proxy + curl", viewed);
  row("curl (origin)", curl);
  row("aria2c -x4 (origin)", aria);
  const double share =
      viewed.peerBytes > 0 ? static_cast<double>(viewed.peerBytes) /
                                 static_cast<double>(viewed.peerBytes + viewed.originBytes)
                           : 0;
  std::printf("ratios: strumio/curl %.3f (target <= 0.333), strumio/aria2c %.3f (target < 1), "
              "peer share %.1f %% (target >= 80 %%)\n",
              viewed.seconds / curl.seconds, viewed.seconds / aria.seconds, 100 * share);
  outcome.Check(viewed.seconds <= curl.seconds / 3, "slower than a third of curl's time");
  outcome.Check(viewed.seconds < aria.seconds, "not faster than aria2c -x4");
  outcome.Check(share >= 0.8, "less than 80 % of the bytes from peers");
  swarm.Plot(settings.out / "seeded.png",
             "seeded: v0-v3 hold the video, v4 fetches it, v5 runs curl then aria2c -x4");
  return outcome;
}

int Usage() {
  std::fprintf(stderr,
               "usage: swarm_bench SCENARIO [--out DIR] [--mib N] [--rate NGINX_RATE] [--keep]\n"
               "  SCENARIO: seeded\n"
               "Needs root: every host is a network namespace.\n");
  return 2;
}

}  // namespace
}  // namespace strumio::test

int main(int argc, char** argv) {
  using namespace strumio::test;
  // A signal ends the scenario through its bounded waits, so the bed still removes its
  // namespaces and processes.
  std::signal(SIGINT, [](int) { SwarmBed::RequestStop(); });
  std::signal(SIGTERM, [](int) { SwarmBed::RequestStop(); });
  Settings settings;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    const bool value = i + 1 < argc;
    if (arg == "--out" && value)
      settings.out = argv[++i];
    else if (arg == "--mib" && value)
      settings.mib = std::strtoul(argv[++i], nullptr, 10);
    else if (arg == "--rate" && value)
      settings.rate = argv[++i];
    else if (arg == "--keep")
      settings.keep = true;
    else if (arg[0] != '-' && settings.scenario.empty())
      settings.scenario = arg;
    else
      return Usage();
  }
  if (settings.scenario.empty() || settings.mib == 0) return Usage();
  if (const std::string why = SwarmBed::Unavailable(settings.scenario == "faults"); !why.empty()) {
    std::fprintf(stderr, "swarm_bench: %s\n", why.c_str());
    return 1;
  }
  std::filesystem::create_directories(settings.out);
  Outcome outcome;
  if (settings.scenario == "seeded")
    outcome = Seeded(settings);
  else
    return Usage();
  for (const std::string& failure : outcome.failures)
    std::printf("FAILED: %s\n", failure.c_str());
  std::printf("%s: %s\n", settings.scenario.c_str(), outcome.failures.empty() ? "all checks held" : "some checks failed");
  return outcome.failures.empty() ? 0 : 1;
}
