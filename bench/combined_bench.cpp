// One 64 MiB video from nginx limited to 2 MiB/s per connection, with three `strumio share`
// processes on loopback holding it and the reference tracker listing them: time to the
// last byte of `curl -o`, `aria2c -x4` (as it splits by itself, and split in four) and
// `strumio fetch` (both sides at once, the peers from the back), each as a whole process
// from spawn to exit, and the share of strumio's bytes that came from the peers.
//
// Usage: combined_bench [--mib M] [--rounds R]
//   Each round runs the three tools one after another, a different one first each round.

#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include "peer_world.h"
#include "support/child_process.h"
#include "support/nginx_server.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace strumio::test;

// The limit from the first byte on. nginx still lets one second's worth of every connection
// go at its start (its budget counts the second under way), the same for every tool.
constexpr const char* kRateLimit = "limit_rate 2m;\nlimit_rate_after 0;\n";
constexpr double kLimitMiBs = 2.0;

// Spawn to exit of one command with its output into a file; negative when it failed.
double TimeCommand(const std::vector<std::string>& argv, const fs::path& output) {
  ChildProcess::Options options;
  options.outputPath = output.string();
  ChildProcess process;
  std::string error;
  const Clock::time_point start = Clock::now();
  if (!process.Start(argv, options, &error)) {
    std::fprintf(stderr, "combined_bench: %s: %s\n", argv[0].c_str(), error.c_str());
    return -1;
  }
  const std::optional<int> status = process.Wait(std::chrono::minutes(5));
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  if (!status || !WIFEXITED(*status) || WEXITSTATUS(*status) != 0) {
    process.Stop();
    std::fprintf(stderr, "combined_bench: %s failed:\n%s\n", argv[0].c_str(),
                 ReadText(output).c_str());
    return -1;
  }
  return seconds;
}

// The number that follows mark in text, or -1.
double NumberAfter(const std::string& text, std::string_view mark) {
  const size_t at = text.find(mark);
  return at == std::string::npos ? -1 : std::atof(text.c_str() + at + mark.size());
}

double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values.empty() ? 0 : values[values.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  long mib = 64;
  int rounds = 1;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--mib" && i + 1 < argc) {
      mib = std::atol(argv[++i]);
    } else if (arg == "--rounds" && i + 1 < argc) {
      rounds = std::atoi(argv[++i]);
    } else {
      std::fprintf(stderr, "usage: combined_bench [--mib M] [--rounds R]\n");
      return 2;
    }
  }
  if (mib < 1 || mib > 1024 || rounds < 1) {
    std::fprintf(stderr, "combined_bench: need 1 <= mib <= 1024, rounds >= 1\n");
    return 2;
  }
  if (!fs::exists("/usr/bin/aria2c")) {
    std::fprintf(stderr, "combined_bench: needs aria2c (Debian package aria2)\n");
    return 1;
  }
  const size_t size = static_cast<size_t>(mib) << 20;

  TempDir www("strumio-bench-www");
  NginxServer nginx({www.Path(), kRateLimit, ""});
  if (auto started = nginx.Start(); !started) {
    std::fprintf(stderr, "combined_bench: %s\n", started.message());
    return 1;
  }
  const std::string url = nginx.Url("/bench.flv");
  const TestVideo video = MakeVideo(url, size, 7);
  www.WriteFile("bench.flv", video.bytes);
  // The tracker, the share clients, and this process's settings, which the strumio
  // processes inherit.
  PeerWorld world;
  if (auto started = world.Start(3, video); !started) {
    std::fprintf(stderr, "combined_bench: %s\n", started.message());
    return 1;
  }
  if (!world.WaitListed(video, 3)) {
    std::fprintf(stderr, "combined_bench: the tracker does not list the share clients\n");
    return 1;
  }
  const fs::path work = world.dir.Path();
  const fs::path out = work / "video.out";
  const fs::path log = work / "tool.txt";
  const fs::path cache = work / "fetch-cache";

  struct Tool {
    const char* name;
    std::vector<std::string> argv;
    std::vector<double> seconds;
  };
  auto aria2c = [&](const char* name, std::vector<std::string> split) {
    std::vector<std::string> argv = {"/usr/bin/aria2c", "--no-conf", "-q",
                                     "--file-allocation=none", "--allow-overwrite=true",
                                     "--auto-file-renaming=false", "-d", work.string(), "-o",
                                     out.filename().string()};
    argv.insert(argv.end(), split.begin(), split.end());
    argv.push_back(url);
    return Tool{name, argv, {}};
  };
  std::vector<Tool> tools = {
      {"curl -o", {"/usr/bin/curl", "-s", "-o", out.string(), url}, {}},
      // Up to four connections per server, but its default piece rules (at least 20 MiB
      // a piece) use fewer of them on a video of this size.
      aria2c("aria2c -x4", {"-x4"}),
      // Four connections, each on its own quarter of the video.
      aria2c("aria2c -x4 -s4", {"-x4", "-s4", "-k1M"}),
      {"strumio fetch",
       {STRUMIO_TOOL_PROGRAM, "fetch", url, "-o", out.string(), "--cache", cache.string(),
        "--uid", "bench"},
       {}},
  };
  std::vector<double> peerShare, bodySeconds;
  for (int round = 0; round < rounds; ++round) {
    std::printf("round %d:", round);
    for (size_t k = 0; k < tools.size(); ++k) {
      Tool& tool = tools[(k + static_cast<size_t>(round)) % tools.size()];
      fs::remove(out);
      // A cache of its own every time: nothing of the video is local before the fetch.
      fs::remove_all(cache);
      const double seconds = TimeCommand(tool.argv, log);
      if (seconds < 0) return 1;
      if (ReadText(out) != video.bytes) {
        std::fprintf(stderr, "\ncombined_bench: %s did not save the video\n", tool.name);
        return 1;
      }
      tool.seconds.push_back(seconds);
      std::printf("  %s %.2f s", tool.name, seconds);
      if (tool.argv[0] == STRUMIO_TOOL_PROGRAM) {
        const std::string text = ReadText(log);
        const double origin = NumberAfter(text, "from the origin ");
        const double peers = NumberAfter(text, "from peers ");
        if (origin < 0 || peers < 0) {
          std::fprintf(stderr, "\ncombined_bench: no source counts in:\n%s\n", text.c_str());
          return 1;
        }
        peerShare.push_back(peers / (origin + peers));
        bodySeconds.push_back(NumberAfter(text, "end of body after "));
        std::printf(" (origin %.0f bytes, peers %.0f bytes)", origin, peers);
      }
      std::fflush(stdout);
    }
    std::printf("\n");
  }
  const double curl = Median(tools[0].seconds);
  const double aria2cFastest = std::min(Median(tools[1].seconds), Median(tools[2].seconds));
  const double strumio = Median(tools[3].seconds);
  std::printf("\n%ld MiB, nginx at %.0f MiB/s per connection, 3 share clients on loopback, "
              "median of %d round(s), seconds to the last byte:\n",
              mib, kLimitMiBs, rounds);
  for (const Tool& tool : tools) std::printf("  %-15s %7.2f s\n", tool.name, Median(tool.seconds));
  std::printf("strumio / curl %.3f (target <= 0.333), strumio / the faster aria2c %.3f "
              "(target < 1), from peers %.1f %% (target >= 80 %%), strumio request to end of "
              "body %.2f s\n",
              strumio / curl, strumio / aria2cFastest, 100 * Median(peerShare),
              Median(bodySeconds));
  return 0;
}
