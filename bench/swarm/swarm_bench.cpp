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

void PrintViews(const SwarmBed& swarm, const std::vector<std::pair<int, std::string>>& rows) {
  std::printf("%-10s %9s %9s %10s %10s %7s  %-32s %s\n", "who", "start s", "time s",
              "origin MiB", "peers MiB", "peers", "md5", "exact");
  for (const auto& [index, label] : rows) {
    const SwarmBed::View& v = swarm.hosts[index].view;
    const long long total = std::max(0ll, v.originBytes) + std::max(0ll, v.peerBytes);
    std::printf("%-10s %9.2f %9.2f %10.1f %10.1f %6.1f%%  %-32s %s\n", label.c_str(), v.startedAt,
                v.seconds, Mib(v.originBytes), Mib(v.peerBytes),
                total > 0 ? 100.0 * static_cast<double>(v.peerBytes) / static_cast<double>(total) : 0.0,
                v.md5.c_str(), v.exact ? "yes" : "NO");
  }
}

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

struct Faults {
  int lossPercent = 0;
  int delayMs = 0;
  int jitterMs = 0;
  double churnPeriod = 0;  // seconds between kills of a seeding viewer; 0: none
  uint32_t churnSeed = 20261218;
};

// Viewers arrive one after another and each fetches the whole video; nobody holds it
// before the first arrives.
Outcome Arrivals(const Settings& settings, const std::string& name, const Faults& faults,
                 double targetLoad) {
  Outcome outcome;
  SwarmBed::Options options;
  options.videoBytes = settings.mib << 20;
  options.originRate = settings.rate;
  if (settings.keep) options.workDir = settings.out / (name + "-work");
  SwarmBed swarm(options);
  if (!Setup(swarm, outcome)) return outcome;
  for (int i = 0; i < settings.viewers; ++i) {
    const int host = swarm.AddHost(faults.lossPercent, faults.delayMs, faults.jitterMs);
    if (host < 0 || !swarm.StartProxy(host)) {
      outcome.Check(false, swarm.Error());
      return outcome;
    }
  }
  std::printf("%s: %d viewers, one every %.1f s, %zu MiB, origin limit_rate %s per connection",
              name.c_str(), settings.viewers, settings.interval, settings.mib,
              settings.rate.c_str());
  if (faults.lossPercent > 0 || faults.delayMs > 0)
    std::printf(", every viewer link %d %% loss both ways and %d+-%d ms delay", faults.lossPercent,
                faults.delayMs, faults.jitterMs);
  if (faults.churnPeriod > 0)
    std::printf(", a random seeding viewer killed every %.0f s (seed %u)", faults.churnPeriod,
                faults.churnSeed);
  std::printf("\n");

  std::mt19937 draw(faults.churnSeed);
  std::vector<int> killed;
  const double begin = swarm.Now();
  double nextKill = faults.churnPeriod;
  int arrived = 0;
  const auto limit = std::chrono::steady_clock::now() + 1200s;
  for (;;) {
    const double now = swarm.Now() - begin;
    while (arrived < settings.viewers && now >= arrived * settings.interval)
      swarm.StartView(arrived++);
    if (faults.churnPeriod > 0 && now >= nextKill) {
      nextKill += faults.churnPeriod;
      std::vector<int> seeding;
      for (int i = 0; i < arrived; ++i)
        if (swarm.hosts[i].view.ended && !swarm.hosts[i].killed) seeding.push_back(i);
      if (!seeding.empty()) {
        const int victim = seeding[std::uniform_int_distribution<size_t>(0, seeding.size() - 1)(draw)];
        swarm.Kill(victim);
        killed.push_back(victim);
      }
    }
    const bool running = swarm.Poll();
    if (!running && arrived == settings.viewers) break;
    if (std::chrono::steady_clock::now() > limit) {
      outcome.Check(false, "viewers still fetching after 1200 s");
      break;
    }
    std::this_thread::sleep_for(20ms);
  }
  swarm.CollectSources();
  CheckExact(swarm, outcome);

  std::vector<std::pair<int, std::string>> rows;
  for (int i = 0; i < settings.viewers; ++i)
    rows.push_back({i, swarm.hosts[i].name + (swarm.hosts[i].killed ? " (k)" : "")});
  PrintViews(swarm, rows);
  // The first whole download publishes the metafile: who arrived before it has no peers.
  double firstEnd = 1e9;
  for (const SwarmBed::Host& host : swarm.hosts)
    if (host.view.ended) firstEnd = std::min(firstEnd, host.view.startedAt + host.view.seconds);
  long long origin = 0, all = 0, lateOrigin = 0, lateAll = 0;
  int early = 0;
  double slowest = 0, sum = 0;
  for (const SwarmBed::Host& host : swarm.hosts) {
    const SwarmBed::View& v = host.view;
    const long long total = std::max(0ll, v.originBytes) + std::max(0ll, v.peerBytes);
    origin += std::max(0ll, v.originBytes);
    all += total;
    if (v.startedAt < firstEnd) {
      ++early;
    } else {
      lateOrigin += std::max(0ll, v.originBytes);
      lateAll += total;
    }
    outcome.Check(v.originBytes >= 0, host.name + ": no counts in the proxy's log");
    slowest = std::max(slowest, v.seconds);
    sum += v.seconds;
  }
  uint64_t wireOrigin = 0, wirePeers = 0;
  if (!swarm.samples.empty())
    for (size_t i = 0; i < swarm.hosts.size(); ++i) {
      wireOrigin += swarm.samples.back().origin[i];
      wirePeers += swarm.samples.back().peers[i];
    }
  const double load = all > 0 ? static_cast<double>(origin) / static_cast<double>(all) : 1;
  std::printf("origin load %.1f %% (target <= %.0f %%): %.1f of %.1f MiB from the origin; on the "
              "wire %.1f %%\n",
              100 * load, 100 * targetLoad, Mib(origin), Mib(all),
              100.0 * static_cast<double>(wireOrigin) /
                  static_cast<double>(std::max<uint64_t>(1, wireOrigin + wirePeers)));
  std::printf("the first whole download ended at %.1f s: %d viewers arrived before it (no metafile "
              "yet, all from the origin); the %d after it: origin load %.1f %%\n",
              firstEnd, early, settings.viewers - early,
              lateAll > 0 ? 100.0 * static_cast<double>(lateOrigin) / static_cast<double>(lateAll) : 0.0);
  std::printf("time to the last byte: mean %.2f s, slowest %.2f s", sum / settings.viewers, slowest);
  if (!killed.empty()) {
    std::printf("; killed:");
    for (const int victim : killed) std::printf(" v%d", victim);
  }
  std::printf("\n");
  outcome.Check(load <= targetLoad, "origin load above the target");
  swarm.Plot(settings.out / (name + ".png"),
             name + ": " + std::to_string(settings.viewers) + " viewers arriving one every " +
                 std::to_string(static_cast<int>(settings.interval)) + " s");
  return outcome;
}

int Usage() {
  std::fprintf(stderr,
               "usage: swarm_bench SCENARIO [--out DIR] [--mib N] [--rate NGINX_RATE]\n"
               "                   [--viewers N] [--interval SECONDS] [--keep]\n"
               "  SCENARIO: seeded, arrivals\n"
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
    else if (arg == "--viewers" && value)
      settings.viewers = std::atoi(argv[++i]);
    else if (arg == "--interval" && value)
      settings.interval = std::atof(argv[++i]);
    else if (arg == "--keep")
      settings.keep = true;
    else if (arg[0] != '-' && settings.scenario.empty())
      settings.scenario = arg;
    else
      return Usage();
  }
  if (settings.scenario.empty() || settings.mib == 0 || settings.viewers < 1 ||
      settings.viewers > 200 || settings.interval < 0)
    return Usage();
  if (const std::string why = SwarmBed::Unavailable(settings.scenario == "faults"); !why.empty()) {
    std::fprintf(stderr, "swarm_bench: %s\n", why.c_str());
    return 1;
  }
  std::filesystem::create_directories(settings.out);
  Outcome outcome;
  if (settings.scenario == "seeded")
    outcome = Seeded(settings);
  else if (settings.scenario == "arrivals")
    outcome = Arrivals(settings, "arrivals", Faults{}, 0.2);
  else
    return Usage();
  for (const std::string& failure : outcome.failures)
    std::printf("FAILED: %s\n", failure.c_str());
  std::printf("%s: %s\n", settings.scenario.c_str(), outcome.failures.empty() ? "all checks held" : "some checks failed");
  return outcome.failures.empty() ? 0 : 1;
}
