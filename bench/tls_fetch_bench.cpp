// strumio fetch against curl over the same TLS origin: one file from nginx on loopback
// speaking TLS with a certificate of a CA this run makes, saved by each tool in turn,
// round by round, and the same pair over plain HTTP from the same folder. strumio also
// hashes and caches every fragment and publishes the metafile to a real tracker. Each
// fetch is timed as a whole process (spawn to exit, wall clock). Prints each tool's
// throughput (median of the rounds) and strumio's ratio to curl for each scheme, as the
// median of the rounds' ratios, so that the machine's load at the moment cancels out.
//
// Usage: tls_fetch_bench [--mib M] [--rounds R]
//
// Run pinned to few cores with taskset -c; nginx and the tracker inherit the pinning.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "support/child_process.h"
#include "support/nginx_server.h"
#include "support/temp_dir.h"
#include "support/test_certificates.h"
#include "support/tracker_process.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace strumio::test;

// Seconds from spawn to a zero exit; negative when the run failed or took over a minute.
double TimedRun(const std::vector<std::string>& argv, const fs::path& output) {
  ChildProcess child;
  ChildProcess::Options options;
  options.outputPath = output.string();
  const Clock::time_point start = Clock::now();
  if (!child.Start(argv, options)) return -1;
  const std::optional<int> status = child.Wait(std::chrono::minutes(1));
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  if (!status || ExitCodeOf(*status) != 0) return -1;
  return seconds;
}

double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values.empty() ? 0 : values[values.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  long mib = 512;
  int rounds = 3;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--mib" && i + 1 < argc)
      mib = std::atol(argv[++i]);
    else if (arg == "--rounds" && i + 1 < argc)
      rounds = std::atoi(argv[++i]);
    else {
      std::fprintf(stderr, "usage: tls_fetch_bench [--mib M] [--rounds R]\n");
      return 2;
    }
  }
  if (mib < 1 || rounds < 1) {
    std::fprintf(stderr, "tls_fetch_bench: need mib >= 1, rounds >= 1\n");
    return 2;
  }
  const uintmax_t size = static_cast<uintmax_t>(mib) << 20;

  TempDir work("strumio-tls-bench");
  const fs::path www = work.Path() / "www";
  fs::create_directories(www);
  {
    // Distinct fragments, so every one is hashed and stored.
    std::ofstream video(www / "bench.mp4", std::ios::binary);
    std::mt19937_64 random(7);
    std::vector<uint64_t> block((1 << 20) / 8);
    for (long m = 0; m < mib; ++m) {
      for (uint64_t& word : block) word = random();
      video.write(reinterpret_cast<const char*>(block.data()), 1 << 20);
    }
  }
  TestCa ca("strumio bench CA");
  const TestCa::Issued issued = ca.Issue("127.0.0.1", "IP:127.0.0.1");
  if (issued.certificate.empty()) {
    std::fprintf(stderr, "tls_fetch_bench: cannot make the certificates (openssl)\n");
    return 1;
  }
  NginxServer plain({www, "", ""});
  NginxServer tls({www, "", ""});
  tls.ServeTls(issued.certificate, issued.key);
  TrackerProcess tracker;
  for (auto started : {plain.Start(), tls.Start(), tracker.Start()}) {
    if (!started) {
      std::fprintf(stderr, "tls_fetch_bench: %s\n", started.message());
      return 1;
    }
  }
  const std::string settings = work.WriteFile("strumio.conf", tracker.SettingsText()).string();
  ::setenv("STRUMIO_CONFIG", settings.c_str(), 1);
  const std::string caFile = ca.CertificatePath().string();
  const fs::path saved = work.Path() / "saved.mp4";
  const fs::path cache = work.Path() / "cache";

  struct Tool {
    std::string name;
    std::vector<std::string> argv;
    std::vector<double> rates;
  };
  auto strumioFetch = [&](const std::string& url) {
    return std::vector<std::string>{STRUMIO_TOOL_PROGRAM, "fetch",          url,
                                    "-o",                 saved.string(),   "--cache",
                                    cache.string(),       "--uid",          "bench",
                                    "--cacert",           caFile};
  };
  std::vector<Tool> tools = {
      {"curl https", {"/usr/bin/curl", "-s", "--cacert", caFile, "-o", saved.string(),
                      tls.Url("/bench.mp4")}, {}},
      {"strumio https", strumioFetch(tls.Url("/bench.mp4")), {}},
      {"curl http", {"/usr/bin/curl", "-s", "-o", saved.string(), plain.Url("/bench.mp4")}, {}},
      {"strumio http", strumioFetch(plain.Url("/bench.mp4")), {}},
  };
  std::vector<double> httpsRatio, httpRatio;
  for (int round = 0; round < rounds; ++round) {
    std::printf("round %d:", round);
    for (size_t k = 0; k < tools.size(); ++k) {
      // A different tool goes first each round, so none always gets the warmest start.
      Tool& tool = tools[(k + static_cast<size_t>(round)) % tools.size()];
      fs::remove(saved);
      fs::remove_all(cache);
      const double seconds = TimedRun(tool.argv, work.Path() / "output.txt");
      std::error_code ignored;
      if (seconds <= 0 || fs::file_size(saved, ignored) != size) {
        std::fprintf(stderr, "\ntls_fetch_bench: round %d: %s failed:\n%s\n", round,
                     tool.name.c_str(), ReadText(work.Path() / "output.txt").c_str());
        return 1;
      }
      tool.rates.push_back(static_cast<double>(size) / seconds / (1 << 20));
      std::printf("  %s %.0f MiB/s", tool.name.c_str(), tool.rates.back());
      std::fflush(stdout);
    }
    std::printf("\n");
    httpsRatio.push_back(tools[1].rates.back() / tools[0].rates.back());
    httpRatio.push_back(tools[3].rates.back() / tools[2].rates.back());
  }
  std::printf("\n%ld MiB from nginx on loopback, median of %d rounds\n", mib, rounds);
  for (const Tool& tool : tools)
    std::printf("%-14s %8.0f MiB/s\n", tool.name.c_str(), Median(tool.rates));
  std::printf("strumio / curl: https %.2f, http %.2f\n", Median(httpsRatio), Median(httpRatio));
  return 0;
}
