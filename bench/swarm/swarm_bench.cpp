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
#include <map>
#include <random>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "swarm_bed.h"

namespace strumio::test {
namespace {

using namespace std::chrono_literals;

// Link faults of every viewer host.
struct Faults {
  // The loss, delay and jitter go to AddHost for each viewer host. The defaults of zero ask for a
  // link without faults.
  int lossPercent = 0;
  int delayMs = 0;
  int jitterMs = 0;
  double churnPeriod = 0;  // seconds between kills of a seeding viewer; 0: none
  // Seeds the generator that picks the viewer to kill. The draws repeat from run to run, but the
  // victim also depends on which viewers are seeding at that moment.
  uint32_t churnSeed = 20261218;
};

// Filled from the command line by main and read-only in the scenarios. The defaults here suit
// arrivals; main replaces three of them for scale unless they were given.
struct Settings {
  std::string scenario;
  std::filesystem::path out = "swarm-results";
  size_t mib = 64;
  // Handed on as text in nginx's limit_rate form. It holds per connection, so a client that opens
  // several connections gets several times this rate.
  std::string rate = "2m";
  int viewers = 16;
  // Seconds between arrivals: viewer i is due at i * interval, so with 4 the fourth viewer starts
  // at 12 s. Zero starts them all together.
  double interval = 4;
  // Read for the churn part of the faults scenario alone, where main copies it into Faults. It
  // must be above zero, as zero in Faults means no kills.
  double churnPeriod = 5;
  Faults links;  // for seeded and arrivals
  bool keep = false;
  bool logs = false;  // every host writes its library logs (into its folder; see --keep)
  std::string viewerSettings;  // --setting lines added to every viewer's settings
  std::string form;            // --form: only "progressive" or only "classic"; empty: both
};

// Takes a signed count because a view's byte counts are negative when the proxy's log gave none.
double Mib(long long bytes) {
  return static_cast<double>(bytes) / 1048576;
}

// What a scenario found; its checks failed when any line of failures is set.
struct Outcome {
  std::vector<std::string> failures;
  // Stays -1 when a run returns before its figures are worked out, and in scenarios that don't set
  // it.
  double load = -1;          // origin bytes over all bytes received
  double slowestRatio = -1;  // the slowest viewer's time over the first viewer's
  // Records a failure and carries on, so one run can report several. A caller that can't continue
  // has to return by itself.
  void Check(bool ok, const std::string& what) {
    if (!ok) failures.push_back(what);
  }
};

void PrintViews(const SwarmBed& swarm, const std::vector<std::pair<int, std::string>>& rows) {
  std::printf("%-10s %9s %9s %10s %10s %7s  %-32s %s\n", "who", "start s", "time s",
              "origin MiB", "peers MiB", "peers", "md5", "exact");
  for (const auto& [index, label] : rows) {
    const SwarmBed::View& v = swarm.hosts[index].view;
    // A missing count is negative, so it is raised to zero here; otherwise it would lower the
    // total and distort the peer share.
    const long long total = std::max(0ll, v.originBytes) + std::max(0ll, v.peerBytes);
    std::printf("%-10s %9.2f %9.2f %10.1f %10.1f %6.1f%%  %-32s %s\n", label.c_str(), v.startedAt,
                v.seconds, Mib(v.originBytes), Mib(v.peerBytes),
                total > 0 ? 100.0 * static_cast<double>(v.peerBytes) / static_cast<double>(total) : 0.0,
                v.md5.c_str(), v.exact ? "yes" : "NO");
  }
}

// Byte-exactness of every ended view, checked rather than printed.
void CheckExact(const SwarmBed& swarm, Outcome& outcome) {
  // Hosts that never started a view, such as the holders and the probe, are skipped. A view cut
  // off by a time limit or a signal has not ended, so it fails here as well as at the wait. A
  // killed viewer is still checked, since it is killed after its fetch has ended.
  for (const SwarmBed::Host& host : swarm.hosts)
    if (host.view.started)
      outcome.Check(host.view.ended && host.view.exact,
                    host.name + "'s copy is not the origin's: " + host.view.failure);
}

SwarmBed::Options BedOptions(const Settings& settings, const std::string& name) {
  SwarmBed::Options options;
  // The shift turns MiB into bytes: 64 << 20 is 67108864.
  options.videoBytes = settings.mib << 20;
  options.originRate = settings.rate;
  // Without --keep the work folder stays at the bed's own default. The name keeps the folders of
  // different runs apart under the output folder.
  if (settings.keep) options.workDir = settings.out / (name + "-work");
  options.viewerLogs = settings.logs;
  options.viewerSettings = settings.viewerSettings;
  return options;
}

// On false the reason is already in the outcome, and the caller returns that outcome at once.
bool Setup(SwarmBed& swarm, Outcome& outcome) {
  if (swarm.Start()) return true;
  outcome.Check(false, "the bed did not start: " + swarm.Error());
  return false;
}

// Four holders, one viewer; then curl and aria2c -x4 from the origin on a host of their own.
Outcome Seeded(const Settings& settings) {
  Outcome outcome;
  SwarmBed swarm(BedOptions(settings, "seeded"));
  if (!Setup(swarm, outcome)) return outcome;
  const Faults& f = settings.links;
  // The holders must be added first: the plot's title calls them v0-v3, and the viewer and the
  // direct host after them v4 and v5. The tests short-circuit, so a failed step skips the ones
  // that depend on it.
  for (int i = 0; i < 4; ++i) {
    const int host = swarm.AddHost(f.lossPercent, f.delayMs, f.jitterMs);
    if (host < 0 || !swarm.Seed(host) || !swarm.StartProxy(host)) {
      outcome.Check(false, swarm.Error());
      return outcome;
    }
  }
  const int viewer = swarm.AddHost(f.lossPercent, f.delayMs, f.jitterMs);
  const int direct = swarm.AddHost(f.lossPercent, f.delayMs, f.jitterMs);
  // The viewer's proxy comes last, once the tracker lists all four holders. If the view began
  // earlier, it could find too few peers and take more from the origin, which would spoil the peer
  // share being measured.
  if (viewer < 0 || direct < 0 || !swarm.PublishMetafile() || !swarm.WaitListed(4, 30s) ||
      !swarm.StartProxy(viewer)) {
    outcome.Check(false, swarm.Error());
    return outcome;
  }
  std::printf("seeded: 4 holders of %zu MiB, origin limit_rate %s per connection", settings.mib,
              settings.rate.c_str());
  if (f.lossPercent > 0 || f.delayMs > 0)
    std::printf(", every viewer link %d %% loss both ways and %d+-%d ms delay", f.lossPercent,
                f.delayMs, f.jitterMs);
  std::printf("\n");
  swarm.StartView(viewer);
  // A timeout is recorded but does not end the scenario; the direct fetches still run and the
  // table is still printed.
  outcome.Check(swarm.AwaitViews(600s), swarm.Error());
  swarm.CollectSources();
  // Copied after CollectSources, because the byte counts are needed for the table and the share
  // below.
  const SwarmBed::View viewed = swarm.hosts[viewer].view;

  // The direct fetches run one at a time, after the viewer is done, so that they don't compete
  // with it or with each other for the origin.
  swarm.StartDirect(direct, "curl");
  outcome.Check(swarm.AwaitViews(900s), swarm.Error());
  const SwarmBed::View curl = swarm.hosts[direct].view;
  // Checked here because aria2c runs next on the same host and takes over its view. The CheckExact
  // further down sees aria2c's result for this host, not curl's.
  outcome.Check(curl.exact, "curl's copy: " + curl.failure);
  // The origin's limit is per connection, so four connections may reach four times curl's rate.
  // With 64 MiB at 2m, curl needs about 32 s and aria2c at best about 8 s.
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
  // The part of the viewer's bytes that came from peers: 60 MiB from peers and 4 MiB from the
  // origin give 0.9375, above the 0.8 asked for.
  const double share =
      viewed.peerBytes > 0 ? static_cast<double>(viewed.peerBytes) /
                                 static_cast<double>(viewed.peerBytes + viewed.originBytes)
                           : 0;
  std::printf("ratios: strumio/curl %.3f (target <= 0.333), strumio/aria2c %.3f (target < 1), "
              "peer share %.1f %% (target >= 80 %%)\n",
              viewed.seconds / curl.seconds, viewed.seconds / aria.seconds, 100 * share);
  // If curl takes 32 s, the viewer has to finish within about 10.7 s.
  outcome.Check(viewed.seconds <= curl.seconds / 3, "slower than a third of curl's time");
  outcome.Check(viewed.seconds < aria.seconds, "not faster than aria2c -x4");
  outcome.Check(share >= 0.8, "less than 80 % of the bytes from peers");
  swarm.Plot(settings.out / "seeded.png",
             "seeded: v0-v3 hold the video, v4 fetches it, v5 runs curl then aria2c -x4");
  return outcome;
}


// Takes the first match in the text and reads unsigned digits. A counter that is absent gives 0,
// the same as a counter at zero. The name goes into the pattern unescaped, so it must hold no
// regex characters.
uint64_t CounterOf(const std::string& json, const std::string& name) {
  const std::regex pattern("\"" + name + "\"\\s*:\\s*([0-9]+)");
  std::smatch match;
  return std::regex_search(json, match, pattern) ? std::stoull(match[1]) : 0;
}

// Takes a copy because it sorts. The index is p * n rounded down and capped at the last value: of
// 10 values, 0.5 picks index 5 (the sixth smallest), and 1.0 gives 10, capped to 9, the maximum.
// An empty list gives 0.
double Percentile(std::vector<double> values, double p) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  return values[std::min(values.size() - 1, static_cast<size_t>(p * static_cast<double>(values.size())))];
}

// Viewers arrive one after another and each fetches the whole video; nobody holds it
// before the first arrives.
// The share clients' keep-alive period with churn: a killed viewer is off the tracker's
// lists 7 s after its last announcement.
constexpr int kChurnKeepAliveSeconds = 2;

// One loop on one thread does it all: it looks for the first publication, starts due viewers,
// kills seeding ones and polls the bed until the last fetch ends. The counts are collected
// afterwards and turned into the load and the slowest ratio that SideBySide compares.
Outcome Arrivals(const Settings& settings, const std::string& name, const Faults& faults,
                 double targetLoad, bool progressive) {
  Outcome outcome;
  // Each form keeps its own folders, so both runs' logs can be read afterwards.
  SwarmBed::Options options = BedOptions(settings, progressive ? name : name + "-classic");
  // Killed viewers leave the lists within seconds, as departed ones would.
  if (faults.churnPeriod > 0) options.keepAliveSeconds = kChurnKeepAliveSeconds;
  // The classic rules: metafiles published whole, no following.
  if (!progressive) options.viewerSettings += "progressive = 0\n";
  SwarmBed swarm(options);
  if (!Setup(swarm, outcome)) return outcome;
  // Every proxy is up before the first arrival, so its start-up is not part of a viewer's time.
  for (int i = 0; i < settings.viewers; ++i) {
    const int host = swarm.AddHost(faults.lossPercent, faults.delayMs, faults.jitterMs);
    if (host < 0 || !swarm.StartProxy(host)) {
      outcome.Check(false, swarm.Error());
      return outcome;
    }
  }
  std::printf("%s (%s): %d viewers, one every %.1f s, %zu MiB, origin limit_rate %s per connection",
              name.c_str(), progressive ? "progressive" : "the classic rules", settings.viewers, settings.interval, settings.mib,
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
  // Arrivals and kills are timed from here, while published keeps the bed's own clock so that it
  // can be compared with each view's startedAt.
  const double begin = swarm.Now();
  double nextKill = faults.churnPeriod;
  int arrived = 0;
  // When the tracker took the first metafile, on the bed's clock.
  double published = -1, nextLook = 0;
  const auto limit = std::chrono::steady_clock::now() + 1200s;
  for (;;) {
    const double now = swarm.Now() - begin;
    // Asks the tracker about four times a second until it reports a publication, then no more. The
    // time found can therefore be about a quarter of a second late.
    if (published < 0 && now >= nextLook) {
      nextLook = now + 0.25;
      if (CounterOf(swarm.TrackerCounters(), "publications") > 0) published = swarm.Now();
    }
    // A loop rather than a single test, so that viewers that fell due during a slow pass all start
    // now.
    while (arrived < settings.viewers && now >= arrived * settings.interval)
      swarm.StartView(arrived++);
    // The next kill moves on by a whole period even when nobody is seeding yet: with 5 s the
    // chances come at 5, 10, 15 s, and one without a candidate is dropped, not saved up.
    if (faults.churnPeriod > 0 && now >= nextKill) {
      nextKill += faults.churnPeriod;
      std::vector<int> seeding;
      // Candidates have finished their own fetch and are still alive, so a kill takes a source
      // away from others but never cuts short the victim's download.
      for (int i = 0; i < arrived; ++i)
        if (swarm.hosts[i].view.ended && !swarm.hosts[i].killed) seeding.push_back(i);
      if (!seeding.empty()) {
        // The distribution includes both ends, hence size() - 1; the empty list is ruled out just
        // above, as it would wrap around.
        const int victim = seeding[std::uniform_int_distribution<size_t>(0, seeding.size() - 1)(draw)];
        swarm.Kill(victim);
        killed.push_back(victim);
      }
    }
    const bool running = swarm.Poll();
    // Nothing may be running between two arrivals when fetches are short, so the loop also waits
    // until the last viewer has arrived.
    if (!running && arrived == settings.viewers) break;
    if (SwarmBed::StopRequested()) {
      outcome.Check(false, "stopped by a signal");
      break;
    }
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
  // The first publication (partial while downloading, or whole after it with the classic
  // rules): who arrived before it has no peers.
  const double firstEnd = published < 0 ? 1e9 : published;
  long long origin = 0, all = 0, lateOrigin = 0, lateAll = 0;
  int early = 0;
  double slowest = 0, sum = 0;
  for (const SwarmBed::Host& host : swarm.hosts) {
    const SwarmBed::View& v = host.view;
    const long long total = std::max(0ll, v.originBytes) + std::max(0ll, v.peerBytes);
    origin += std::max(0ll, v.originBytes);
    all += total;
    // Early viewers had no listed peer when they started, so their origin bytes can't be avoided.
    // Counting the others apart shows how well sharing works once it is possible.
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
  // The wire figures come from the last sample, summed over the hosts. With no samples both sums
  // stay 0, and the max with 1 below avoids a division by zero.
  if (!swarm.samples.empty())
    for (size_t i = 0; i < swarm.hosts.size(); ++i) {
      wireOrigin += swarm.samples.back().origin[i];
      wirePeers += swarm.samples.back().peers[i];
    }
  // With nothing received the load counts as 1, the worst value, so an empty run can't meet the
  // target. For 16 viewers of 64 MiB (1024 MiB), a target of 0.2 allows 204.8 MiB from the origin,
  // or 3.2 copies.
  const double load = all > 0 ? static_cast<double>(origin) / static_cast<double>(all) : 1;
  std::printf("origin load %.1f %% (target <= %.0f %%): %.1f of %.1f MiB from the origin; on the "
              "wire %.1f %%\n",
              100 * load, 100 * targetLoad, Mib(origin), Mib(all),
              100.0 * static_cast<double>(wireOrigin) /
                  static_cast<double>(std::max<uint64_t>(1, wireOrigin + wirePeers)));
  std::printf("the tracker had the first metafile (partial, or whole after a whole download) at %.1f s: %d "
              "viewers arrived before it (all from the origin); the %d after it: origin load "
              "%.1f %%\n",
              firstEnd, early, settings.viewers - early,
              lateAll > 0 ? 100.0 * static_cast<double>(lateOrigin) / static_cast<double>(lateAll) : 0.0);
  std::printf("time to the last byte: mean %.2f s, slowest %.2f s", sum / settings.viewers, slowest);
  if (!killed.empty()) {
    std::printf("; killed:");
    for (const int victim : killed) std::printf(" v%d", victim);
  }
  std::printf("\n");
  // The first viewer has nobody ahead: its time is the origin alone's.
  const double alone = swarm.hosts.empty() ? 0 : swarm.hosts[0].view.seconds;
  outcome.load = load;
  // The first viewer is among those compared, so the ratio is at least 1 when it can be computed:
  // 40 s against 32 s gives 1.25.
  outcome.slowestRatio = alone > 0 ? slowest / alone : -1;
  std::printf("slowest viewer / the first (the origin alone): %.2f\n", outcome.slowestRatio);
  // The classic run is there for comparison, so it is not held to the target.
  if (progressive) outcome.Check(load <= targetLoad, "origin load above the target");
  swarm.Plot(settings.out / (name + (progressive ? "" : "-classic") + ".png"),
             name + ": " + std::to_string(settings.viewers) + " viewers arriving one every " +
                 std::to_string(static_cast<int>(settings.interval)) + " s");
  return outcome;
}

// A scenario with the progressive rules, then again with the classic rules, and both
// figures on one line; the checks are the progressive run's.
Outcome SideBySide(const Settings& settings, const std::string& name, const Faults& faults,
                   double targetLoad) {
  // One form alone, for quicker rounds while looking at one of them.
  if (settings.form == "progressive") return Arrivals(settings, name, faults, targetLoad, true);
  if (settings.form == "classic") return Arrivals(settings, name, faults, targetLoad, false);
  // The two runs follow each other, each with a bed local to Arrivals, so the first bed is gone
  // before the second starts.
  const Outcome progressive = Arrivals(settings, name, faults, targetLoad, true);
  std::printf("\n");
  const Outcome classic = Arrivals(settings, name, faults, targetLoad, false);
  // A load of -100.0 % or a ratio of -1.00 means that the run gave no such figure, for instance
  // because its bed did not start.
  std::printf("\n%s: origin load %.1f %% progressive, %.1f %% with the classic rules; slowest "
              "viewer / the origin alone %.2f progressive, %.2f with the classic rules\n",
              name.c_str(), 100 * progressive.load, 100 * classic.load, progressive.slowestRatio,
              classic.slowestRatio);
  Outcome both = progressive;
  // Origin load is not judged for the classic run, but its other failures, such as a wrong copy or
  // a timeout, still fail the scenario.
  for (const std::string& failure : classic.failures)
    if (failure.find("origin load") == std::string::npos)
      both.failures.push_back("with the classic rules: " + failure);
  return both;
}

// Many viewer hosts at once: how long their share clients take to join the tree, how fast
// the tracker answers a peer list meanwhile, and how many announcements it takes. Four
// holders seed the video; the viewers then arrive quickly one after another.
Outcome Scale(const Settings& settings) {
  Outcome outcome;
  SwarmBed::Options options = BedOptions(settings, "scale");
  // Set whatever --logs says, because the joins below are found by reading each host's tree log.
  options.viewerLogs = true;
  SwarmBed swarm(options);
  if (!Setup(swarm, outcome)) return outcome;
  constexpr int kHolders = 4;
  const int viewers = settings.viewers;
  // Hosts are laid out by index: holders 0-3, then the viewers, then the probe. With 64 viewers
  // that is 69 hosts, the viewers at 4-67 and the probe at 68.
  for (int i = 0; i < kHolders + viewers + 1; ++i)
    if (swarm.AddHost() < 0) {
      outcome.Check(false, swarm.Error());
      return outcome;
    }
  const int probe = kHolders + viewers;  // asks the tracker for peer lists, holds nothing
  std::printf("scale: %d holders, %d viewers arriving one every %.2f s, %zu MiB, origin "
              "limit_rate %s per connection\n",
              kHolders, viewers, settings.interval, settings.mib, settings.rate.c_str());
  // Failures are gathered from every holder before the return below, so one run names them all.
  for (int i = 0; i < kHolders; ++i)
    if (!swarm.Seed(i)) outcome.Check(false, swarm.Error());
  if (!swarm.PublishMetafile()) outcome.Check(false, swarm.Error());
  if (!outcome.failures.empty()) return outcome;

  // Every share client starts at once; each joins the tree on its own.
  const double started = swarm.Now();
  for (int i = 0; i < kHolders + viewers; ++i)
    if (!swarm.StartProxy(i, false)) outcome.Check(false, swarm.Error());
  if (!outcome.failures.empty()) return outcome;
  // Matches the library's own log line for a successful join, so it must follow that wording
  // exactly. The group captures the address joined, without its port, which is the client's parent
  // in the tree.
  static const std::regex joined("加入([0-9.]+):[0-9]+ 成功");
  // -1 marks a client that has not joined yet; the loop reads the logs of those alone.
  std::vector<double> joinedAt(kHolders + viewers, -1);
  std::vector<std::string> parent(kHolders + viewers);
  const auto joinLimit = std::chrono::steady_clock::now() + 90s;
  for (int left = kHolders + viewers;
       left > 0 && std::chrono::steady_clock::now() < joinLimit && !SwarmBed::StopRequested();) {
    for (int i = 0; i < kHolders + viewers; ++i) {
      if (joinedAt[i] >= 0) continue;
      const std::string log = swarm.TreeLog(i);
      std::smatch match;
      if (std::regex_search(log, match, joined)) {
        // Measured from this proxy's own start, as they start one after another. The logs are read
        // about every 100 ms, so a join is seen slightly late.
        joinedAt[i] = swarm.Now() - swarm.hosts[i].proxyStartedAt;
        parent[i] = match[1];
        --left;
      }
    }
    swarm.Poll();
    std::this_thread::sleep_for(100ms);
  }
  const double allJoined = swarm.Now() - started;
  std::vector<double> joins;
  std::map<std::string, int> children;
  for (int i = 0; i < kHolders + viewers; ++i)
    if (joinedAt[i] >= 0) {
      // Clients that never joined are left out of the percentiles; the check below reports how
      // many there were.
      joins.push_back(joinedAt[i]);
      ++children[parent[i]];
    }
  outcome.Check(joins.size() == static_cast<size_t>(kHolders + viewers),
                std::to_string(kHolders + viewers - joins.size()) + " share clients never joined the tree");
  int levelOne = children[swarm.RootAddress()];
  std::printf("tree: %zu of %d share clients joined in %.2f s; join time from the proxy's start "
              "p50 %.2f s, p90 %.2f s, max %.2f s; %d under the root, %zu parents\n",
              joins.size(), kHolders + viewers, allJoined, Percentile(joins, 0.5),
              Percentile(joins, 0.9), Percentile(joins, 1.0), levelOne, children.size());
  // Arrivals wait until the holders are listed, so that even the first viewer can find peers.
  if (!swarm.WaitListed(kHolders, 60s)) outcome.Check(false, swarm.Error());

  // Arrivals, with the tracker's counters each second and a peer-list query from the probe
  // host every 200 ms.
  struct Tick {
    // Seconds since the arrivals began. The counters are running totals, so the rates come from
    // the difference between two ticks.
    double at;
    uint64_t announced, peerLists;
  };
  std::vector<Tick> ticks;
  std::vector<double> answers;
  // curl drops the body and prints its total time in seconds. The quote opened before the URL is
  // closed where the fragment's md5 is appended.
  const std::string query = "curl -s -o /dev/null -w %{time_total} --max-time 5 'http://" +
                            swarm.TrackerAddress() + ":8060/getudppl0.php?fragmentmd5=";
  const double begin = swarm.Now();
  double nextTick = 0, nextQuery = 0;
  int arrived = 0;
  size_t queryFragment = 0;
  const auto limit = std::chrono::steady_clock::now() + 900s;
  for (;;) {
    const double now = swarm.Now() - begin;
    while (arrived < viewers && now >= arrived * settings.interval)
      swarm.StartView(kHolders + arrived++);
    if (now >= nextTick) {
      nextTick += 1;
      const std::string counters = swarm.TrackerCounters();
      ticks.push_back({now, CounterOf(counters, "announceAdd"), CounterOf(counters, "peerListQueries")});
    }
    if (now >= nextQuery) {
      // Counted from this pass, not from the last due time, so that a slow answer is not followed
      // by a burst of queries.
      nextQuery = now + 0.2;
      std::string took;
      // Goes round the fragments in turn, so the answers cover more than one peer list. The list
      // must not be empty, as its size is the divisor.
      const std::string& md5 = swarm.FragmentMd5s()[queryFragment++ % swarm.FragmentMd5s().size()];
      if (swarm.Exec(swarm.hosts[probe].name, query + md5 + "'", &took) == 0)
        answers.push_back(std::atof(took.c_str()) * 1000);
      else
        outcome.Check(false, "a peer-list query failed");
    }
    const bool running = swarm.Poll();
    if (!running && arrived == viewers) break;
    if (SwarmBed::StopRequested()) {
      outcome.Check(false, "stopped by a signal");
      break;
    }
    if (std::chrono::steady_clock::now() > limit) {
      outcome.Check(false, "viewers still fetching after 900 s");
      break;
    }
    std::this_thread::sleep_for(20ms);
  }
  // The announcements of the last fragments come a moment after the last fetch.
  for (int i = 0; i < 3; ++i) {
    std::this_thread::sleep_for(1s);
    const std::string counters = swarm.TrackerCounters();
    ticks.push_back({swarm.Now() - begin, CounterOf(counters, "announceAdd"),
                     CounterOf(counters, "peerListQueries")});
  }
  swarm.CollectSources();
  CheckExact(swarm, outcome);

  long long origin = 0, all = 0;
  std::vector<double> times;
  // Starts after the holders and stops before the probe, neither of which fetches the video.
  for (int i = kHolders; i < kHolders + viewers; ++i) {
    const SwarmBed::View& v = swarm.hosts[i].view;
    origin += std::max(0ll, v.originBytes);
    all += std::max(0ll, v.originBytes) + std::max(0ll, v.peerBytes);
    times.push_back(v.seconds);
  }
  double peakAnnounce = 0, peakLists = 0;
  // Divides by the measured time between ticks, since a pass can run late: 300 more announcements
  // over 1.2 s are 250/s, not 300/s.
  for (size_t i = 1; i < ticks.size(); ++i) {
    const double span = ticks[i].at - ticks[i - 1].at;
    peakAnnounce = std::max(peakAnnounce, static_cast<double>(ticks[i].announced - ticks[i - 1].announced) / span);
    peakLists = std::max(peakLists, static_cast<double>(ticks[i].peerLists - ticks[i - 1].peerLists) / span);
  }
  // Never zero: the first pass of the loop takes a tick, and the three closing ones follow a
  // second apart.
  const double span = ticks.back().at - ticks.front().at;
  std::printf("%-34s %10s %10s %10s\n", "figure", "p50", "p90", "max");
  std::printf("%-34s %10.2f %10.2f %10.2f\n", "tree join time s", Percentile(joins, 0.5),
              Percentile(joins, 0.9), Percentile(joins, 1.0));
  std::printf("%-34s %10.2f %10.2f %10.2f\n", "peer-list answer ms (probe host)",
              Percentile(answers, 0.5), Percentile(answers, 0.9), Percentile(answers, 1.0));
  std::printf("%-34s %10.2f %10.2f %10.2f\n", "viewer time to the last byte s", Percentile(times, 0.5),
              Percentile(times, 0.9), Percentile(times, 1.0));
  std::printf("announcements: %llu fragments announced in %.1f s, mean %.1f/s, peak %.0f/s; "
              "peer-list queries (all clients) mean %.1f/s, peak %.0f/s; %zu probe queries\n",
              static_cast<unsigned long long>(ticks.back().announced - ticks.front().announced), span,
              static_cast<double>(ticks.back().announced - ticks.front().announced) / span,
              peakAnnounce,
              static_cast<double>(ticks.back().peerLists - ticks.front().peerLists) / span, peakLists,
              answers.size());
  std::printf("origin load %.1f %%: %.1f of %.1f MiB from the origin over %d viewers\n",
              all > 0 ? 100.0 * static_cast<double>(origin) / static_cast<double>(all) : 0.0,
              Mib(origin), Mib(all), viewers);
  swarm.Plot(settings.out / "scale.png",
             "scale: v0-v3 hold the video, " + std::to_string(viewers) + " viewers arrive");
  return outcome;
}

// Returns 2 so that main can pass it on as the exit code, distinct from 1 for failed checks or an
// unusable machine.
int Usage() {
  std::fprintf(stderr,
               "usage: swarm_bench SCENARIO [--out DIR] [--mib N] [--rate NGINX_RATE]\n"
               "                   [--viewers N] [--interval SECONDS] [--churn SECONDS]\n"
               "                   [--loss PERCENT] [--delay MS] [--jitter MS] [--keep] [--logs]\n"
               "                   [--form progressive|classic (one form only; both by default)]\n"
               "                   [--setting 'KEY = VALUE' (every viewer's settings; repeatable)]\n"
               "  SCENARIO: seeded, arrivals, faults, scale (64 viewers of 16 MiB, one every\n"
               "  0.5 s, unless told otherwise)\n"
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
  // Remember which options were given, so that an explicit value equal to the default still
  // counts: scale with --viewers 16 runs 16 viewers, not 64.
  bool mibGiven = false, viewersGiven = false, intervalGiven = false, linksGiven = false;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    // An option that lacks its value at the end of the line matches no branch and ends in the
    // usage text.
    const bool value = i + 1 < argc;
    if (arg == "--out" && value)
      settings.out = argv[++i];
    else if (arg == "--mib" && value)
      settings.mib = std::strtoul(argv[++i], nullptr, 10), mibGiven = true;
    else if (arg == "--rate" && value)
      settings.rate = argv[++i];
    else if (arg == "--viewers" && value)
      settings.viewers = std::atoi(argv[++i]), viewersGiven = true;
    else if (arg == "--interval" && value)
      settings.interval = std::atof(argv[++i]), intervalGiven = true;
    else if (arg == "--loss" && value)
      settings.links.lossPercent = std::atoi(argv[++i]), linksGiven = true;
    else if (arg == "--delay" && value)
      settings.links.delayMs = std::atoi(argv[++i]), linksGiven = true;
    else if (arg == "--jitter" && value)
      settings.links.jitterMs = std::atoi(argv[++i]), linksGiven = true;
    else if (arg == "--churn" && value)
      settings.churnPeriod = std::atof(argv[++i]);
    else if (arg == "--setting" && value)
      settings.viewerSettings += std::string(argv[++i]) + "\n";
    else if (arg == "--form" && value)
      settings.form = argv[++i];
    else if (arg == "--logs")
      settings.logs = true;
    else if (arg == "--keep")
      settings.keep = true;
    else if (arg[0] != '-' && settings.scenario.empty())
      settings.scenario = arg;
    else
      return Usage();
  }
  if (settings.scenario == "scale") {
    if (!mibGiven) settings.mib = 16;
    if (!viewersGiven) settings.viewers = 64;
    if (!intervalGiven) settings.interval = 0.5;
  }
  // Text that is not a number reads as 0, which is refused for --mib, --viewers and --churn but
  // accepted for --interval. An unknown scenario name passes here and is caught by the last else
  // below.
  if (settings.scenario.empty() || settings.mib == 0 || settings.viewers < 1 ||
      settings.viewers > 200 || settings.interval < 0 ||
      settings.churnPeriod <= 0 ||
      !(settings.form.empty() || settings.form == "progressive" || settings.form == "classic"))
    return Usage();
  // Asked before any bed is built. The argument is true when the run may need link delays, which
  // the faults scenario has by default.
  if (const std::string why =
          SwarmBed::Unavailable(settings.scenario == "faults" || settings.links.delayMs > 0);
      !why.empty()) {
    std::fprintf(stderr, "swarm_bench: %s\n", why.c_str());
    return 1;
  }
  std::filesystem::create_directories(settings.out);
  // Line buffering makes progress show at once even when the output goes to a pipe or a file.
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  Outcome outcome;
  if (settings.scenario == "seeded")
    outcome = Seeded(settings);
  else if (settings.scenario == "arrivals")
    outcome = SideBySide(settings, "arrivals", settings.links, 0.2);
  else if (settings.scenario == "scale")
    outcome = Scale(settings);
  else if (settings.scenario == "faults") {
    Faults faults = settings.links;
    // One link option is enough to drop these defaults as a whole: --loss 2 alone means 2 % loss
    // with no delay or jitter. churnPeriod stays 0, so the first run has no kills.
    if (!linksGiven) faults = Faults{.lossPercent = 5, .delayMs = 20, .jitterMs = 5};
    outcome = SideBySide(settings, "faults", faults, 0.3);
    // The same links again, now with kills, under a name of its own so that its plots and folders
    // don't replace the first run's. With both forms the scenario makes four runs.
    faults.churnPeriod = settings.churnPeriod;
    std::printf("\n");
    const Outcome churn = SideBySide(settings, "churn", faults, 0.3);
    outcome.failures.insert(outcome.failures.end(), churn.failures.begin(), churn.failures.end());
  } else
    return Usage();
  for (const std::string& failure : outcome.failures)
    std::printf("FAILED: %s\n", failure.c_str());
  std::printf("%s: %s\n", settings.scenario.c_str(), outcome.failures.empty() ? "all checks held" : "some checks failed");
  return outcome.failures.empty() ? 0 : 1;
}
