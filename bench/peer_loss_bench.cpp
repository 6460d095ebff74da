// A 32 MiB video fetched by `strumio fetch --peers-only` from four `strumio share`
// processes, on a clean path and with 5 % of all UDP datagrams dropped (nftables numgen
// random), with losses recovered within a round trip and with the deadline timing
// (roundTripRecovery 1 and 0), interleaved round by round. The bench moves into a network
// namespace of its own first, so the tracker, the share clients and the fetches meet on
// that namespace's loopback and the drop rule touches nothing else. Root only. Run by hand:
//
//   build/bench/peer_loss_bench [rounds, default 3] [loss percent, default 5]

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "peer_world.h"
#include "support/child_process.h"
#include "support/netns_testbed.h"

using namespace strumio::test;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

namespace {

constexpr size_t kBytes = 32 * 1048576;
constexpr int kShareClients = 4;

double Median(std::vector<double> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
  const int lossPercent = argc > 2 ? std::clamp(std::atoi(argv[2]), 0, 90) : 5;
  if (const std::string why = NetnsTestbed::Unavailable(); !why.empty()) {
    std::fprintf(stderr, "peer_loss_bench needs the namespace test bed: %s\n", why.c_str());
    return 2;
  }
  NetnsTestbed bed;
  if (!bed.Error().empty() || bed.AddHost("lossy").empty()) {
    std::fprintf(stderr, "test bed: %s\n", bed.Error().c_str());
    return 2;
  }
  InNamespace inside(bed.Namespace("lossy"));
  if (!inside.Entered()) {
    std::fprintf(stderr, "cannot enter the namespace\n");
    return 2;
  }
  const TestVideo video = MakeVideo("http://127.0.0.1:9/v/lossbench.flv", kBytes, 23);
  PeerWorld world;
  if (auto started = world.Start(kShareClients, video); !started) {
    std::fprintf(stderr, "%s\n", started.message());
    return 2;
  }
  if (!world.WaitListed(video, kShareClients)) {
    std::fprintf(stderr, "the tracker does not list the share clients\n");
    return 2;
  }
  const fs::path settings = world.dir.Path() / "strumio.conf";
  const fs::path output = world.dir.Path() / "fetched.flv";
  const fs::path cache = world.dir.Path() / "fetch-cache";
  const std::string table = "inet benchloss";

  auto setLoss = [&](bool on) {
    bed.Exec("lossy", "nft delete table " + table + " 2>/dev/null");
    if (!on) return true;
    const std::string rules = "table " + table + " { chain input { type filter hook input "
                              "priority 0; meta l4proto udp numgen random mod 100 < " +
                              std::to_string(lossPercent) + " counter drop; }; }";
    std::string out;
    return bed.Exec("lossy", "echo '" + rules + "' | nft -f -", &out) == 0;
  };
  // Seconds for one whole fetch, or a negative number when it failed or gave other bytes.
  auto fetch = [&](int recovery) -> double {
    std::ofstream(settings) << world.tracker.SettingsText() << "enableLog = 0\n"
                            << "roundTripRecovery = " << recovery << "\n";
    fs::remove_all(cache);
    fs::create_directories(cache);
    fs::remove(output);
    ChildProcess child;
    ChildProcess::Options options;
    options.environment = {"STRUMIO_CONFIG=" + settings.string()};
    options.outputPath = (world.dir.Path() / "fetch.log").string();
    const auto begin = Clock::now();
    if (!child.Start({STRUMIO_TOOL_PROGRAM, "fetch", video.url, "-o", output.string(), "--cache",
                      cache.string(), "--uid", "lossbench", "--peers-only"},
                     options))
      return -1;
    const std::optional<int> status = child.Wait(std::chrono::seconds(300));
    const double seconds = std::chrono::duration<double>(Clock::now() - begin).count();
    if (!status || ExitCodeOf(*status) != 0) return -1;
    std::ifstream in(output, std::ios::binary);
    const std::string got((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return got == video.bytes ? seconds : -1;
  };

  struct Series {
    int recovery;
    std::vector<double> clean, lossy;
    int failures = 0;
  };
  std::vector<Series> series = {{1, {}, {}}, {0, {}, {}}};
  // The first fetch after the share clients started finds them still settling: untimed.
  fetch(1);
  for (int round = 0; round < rounds; ++round) {
    // Each form goes first every other round, so that neither gains from its place.
    for (size_t k = 0; k < series.size(); ++k) {
      Series& s = series[round % 2 ? series.size() - 1 - k : k];
      for (const bool lossy : {false, true}) {
        if (!setLoss(lossy)) {
          std::fprintf(stderr, "nft refused the drop rule\n");
          return 2;
        }
        const double seconds = fetch(s.recovery);
        std::printf("round %d roundTripRecovery=%d %s: %.3f s\n", round + 1, s.recovery,
                    lossy ? "lossy" : "clean", seconds);
        std::fflush(stdout);
        if (seconds < 0) {
          ++s.failures;
        } else {
          (lossy ? s.lossy : s.clean).push_back(seconds);
        }
      }
    }
  }
  setLoss(false);
  const double mb = static_cast<double>(kBytes) / 1e6;
  std::printf("\n%d MiB from %d share clients, %d %% of UDP datagrams dropped, median of %d\n",
              static_cast<int>(kBytes >> 20), kShareClients, lossPercent, rounds);
  std::printf("%-22s %10s %10s %10s %10s %8s\n", "roundTripRecovery", "clean s", "clean MB/s",
              "lossy s", "lossy MB/s", "kept");
  for (const Series& s : series) {
    const double clean = Median(s.clean), lossy = Median(s.lossy);
    std::printf("%-22d %10.3f %10.1f %10.3f %10.1f %7.0f%%%s\n", s.recovery, clean,
                clean > 0 ? mb / clean : 0, lossy, lossy > 0 ? mb / lossy : 0,
                lossy > 0 ? 100 * clean / lossy : 0,
                s.failures ? "  (some fetches failed)" : "");
  }
  return 0;
}
