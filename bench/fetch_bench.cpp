// strumio fetch against curl -o, in one run: the same 512 MiB file from nginx on loopback
// into a file on the same file system. strumio also hashes and caches every fragment and
// publishes the metafile to a real tracker. Prints throughput, CPU seconds per GiB and the
// time to the first body byte of each, and the throughput ratio.
//
// Usage: fetch_bench [MIB] [ROUNDS]   (defaults 512 and 3)

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "support/nginx_server.h"
#include "support/temp_dir.h"
#include "support/tracker_process.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using strumio::test::NginxServer;
using strumio::test::TempDir;
using strumio::test::TrackerProcess;

struct Sample {
  double seconds = 0;     // request to last body byte, as the program measured it
  double firstByte = 0;   // request to first body byte
  double cpuSeconds = 0;  // user + system of the whole process
  bool ok = false;
};

std::string ReadText(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// Runs argv with stdout into a file; the exit status and the child's CPU time.
bool RunChild(const std::vector<std::string>& argv, const fs::path& output, double& cpuSeconds) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, output.c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0644);
  std::vector<char*> args;
  for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);
  pid_t pid = 0;
  const int rc = posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return false;
  int status = 0;
  rusage usage{};
  if (wait4(pid, &status, 0, &usage) != pid) return false;
  cpuSeconds = usage.ru_utime.tv_sec + usage.ru_utime.tv_usec / 1e6 + usage.ru_stime.tv_sec +
               usage.ru_stime.tv_usec / 1e6;
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

Sample Curl(const std::string& url, const fs::path& file, const fs::path& work) {
  Sample sample;
  const fs::path output = work / "curl.txt";
  sample.ok = RunChild({"/usr/bin/curl", "-s", "-o", file.string(), "-w",
                        "%{time_starttransfer} %{time_total}", url},
                       output, sample.cpuSeconds);
  std::istringstream(ReadText(output)) >> sample.firstByte >> sample.seconds;
  return sample;
}

Sample Strumio(const std::string& url, const fs::path& file, const fs::path& cache,
               const fs::path& work) {
  Sample sample;
  const fs::path output = work / "strumio.txt";
  sample.ok = RunChild({STRUMIO_TOOL_PROGRAM, "fetch", url, "-o", file.string(), "--cache",
                        cache.string(), "--uid", "bench"},
                       output, sample.cpuSeconds);
  // "URL: N bytes in T s, first body byte after F s, ..."
  const std::string text = ReadText(output);
  const size_t in = text.find(" bytes in ");
  const size_t after = text.find("first body byte after ");
  if (in == std::string::npos || after == std::string::npos) {
    sample.ok = false;
    return sample;
  }
  sample.seconds = std::atof(text.c_str() + in + 10);
  sample.firstByte = std::atof(text.c_str() + after + 22);
  return sample;
}

double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  const long mib = argc > 1 ? std::atol(argv[1]) : 512;
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 3;
  const double size = static_cast<double>(mib) * (1 << 20);

  TempDir work("strumio-bench");
  fs::create_directories(work.Path() / "www");
  {
    // Distinct fragments, so every one is hashed and stored.
    std::ofstream video(work.Path() / "www" / "bench.flv", std::ios::binary);
    std::vector<uint64_t> block((1 << 20) / 8);
    uint64_t state = 88172645463325252ull;
    for (long m = 0; m < mib; ++m) {
      for (uint64_t& word : block) {
        state ^= state << 13;
        state ^= state >> 7;
        state ^= state << 17;
        word = state;
      }
      video.write(reinterpret_cast<const char*>(block.data()), 1 << 20);
    }
  }
  NginxServer nginx({work.Path() / "www", "", ""});
  if (auto started = nginx.Start(); !started) {
    std::fprintf(stderr, "fetch_bench: %s\n", started.message());
    return 1;
  }
  TrackerProcess tracker;
  if (auto started = tracker.Start(); !started) {
    std::fprintf(stderr, "fetch_bench: %s\n", started.message());
    return 1;
  }
  const std::string settings = work.WriteFile("strumio.conf", tracker.SettingsText()).string();
  ::setenv("STRUMIO_CONFIG", settings.c_str(), 1);
  const std::string url = nginx.Url("/bench.flv");

  std::vector<double> curlRate, curlCpu, curlFirst, strumioRate, strumioCpu, strumioFirst;
  for (int round = 0; round < rounds; ++round) {
    const fs::path curlFile = work.Path() / "curl.out";
    const fs::path strumioFile = work.Path() / "strumio.out";
    const fs::path cache = work.Path() / "cache";
    fs::remove(curlFile);
    fs::remove(strumioFile);
    fs::remove_all(cache);
    const Sample c = Curl(url, curlFile, work.Path());
    const Sample s = Strumio(url, strumioFile, cache, work.Path());
    if (!c.ok || !s.ok || fs::file_size(strumioFile) != fs::file_size(curlFile)) {
      std::fprintf(stderr, "fetch_bench: round %d failed (curl %d, strumio %d)\n", round, c.ok,
                   s.ok);
      return 1;
    }
    const double gib = size / (1 << 30);
    curlRate.push_back(size / c.seconds / (1 << 20));
    curlCpu.push_back(c.cpuSeconds / gib);
    curlFirst.push_back(c.firstByte);
    strumioRate.push_back(size / s.seconds / (1 << 20));
    strumioCpu.push_back(s.cpuSeconds / gib);
    strumioFirst.push_back(s.firstByte);
    std::printf("round %d: curl %.0f MiB/s, strumio %.0f MiB/s (%zu fragments cached)\n", round,
                curlRate.back(), strumioRate.back(),
                static_cast<size_t>(
                    std::distance(fs::directory_iterator(cache), fs::directory_iterator())));
  }
  const double curlMedian = Median(curlRate);
  const double strumioMedian = Median(strumioRate);
  std::printf("\n%ld MiB from nginx on loopback, median of %d rounds\n", mib, rounds);
  std::printf("%-14s %12s %14s %18s\n", "", "MiB/s", "CPU s/GiB", "first byte (ms)");
  std::printf("%-14s %12.0f %14.2f %18.1f\n", "curl -o", curlMedian, Median(curlCpu),
              Median(curlFirst) * 1000);
  std::printf("%-14s %12.0f %14.2f %18.1f\n", "strumio fetch", strumioMedian, Median(strumioCpu),
              Median(strumioFirst) * 1000);
  std::printf("throughput ratio strumio / curl: %.2f (target 0.25)\n", strumioMedian / curlMedian);
  return 0;
}
