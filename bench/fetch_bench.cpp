// strumio fetch against curl -o and md5sum of the same file, in one run: the same file
// from nginx on loopback into files on the same file system. strumio also hashes and
// caches every fragment and publishes the metafile to a real tracker. Each tool is timed
// as whole processes (spawn to exit, wall clock), all of them interleaved round by round,
// and with --parallel N each round starts N copies of a tool at once. Prints throughput
// (all copies together), CPU seconds per GiB, peak RSS, and strumio's ratios to the
// others.
//
// Usage: fetch_bench [--mib M] [--rounds R] [--parallel N] [--cold]
//   --cold  drops the served file from the page cache before every run (nginx reads it
//           from disk then), for every tool alike.
//
// A fourth line, "receive, write twice", is the floor of strumio's I/O: a copy only
// receives the body (256 KiB a call) and writes it into two new files, the second on
// another thread, as strumio writes the output and the cache file; it hashes nothing and
// talks to no tracker. Where it is slower than md5sum, those writes bound strumio too.
//
// Run pinned to few cores with taskset -c; nginx and the tracker inherit the pinning.
// The first strumio fetch publishes the metafile to the tracker, so it runs "HTTP Only"
// and every later one "Http and Udp" (with no peers to find).

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "support/http_load.h"
#include "support/nginx_server.h"
#include "support/temp_dir.h"
#include "support/tracker_process.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using strumio::test::NginxServer;
using strumio::test::TempDir;
using strumio::test::TrackerProcess;

struct Sample {
  double seconds = 0;     // first spawn to last exit
  double cpuSeconds = 0;  // user + system of all copies
  double peakRssMib = 0;  // the largest copy's peak
  bool ok = false;
};

// One command line per copy; stdout of copy i into outputs[i].
Sample RunAll(const std::vector<std::vector<std::string>>& commands,
              const std::vector<fs::path>& outputs) {
  Sample sample;
  sample.ok = true;
  std::vector<pid_t> pids;
  const Clock::time_point start = Clock::now();
  for (size_t i = 0; i < commands.size(); ++i) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, outputs[i].c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0644);
    std::vector<char*> args;
    for (const std::string& arg : commands[i]) args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);
    pid_t pid = 0;
    if (posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ) == 0)
      pids.push_back(pid);
    else
      sample.ok = false;
    posix_spawn_file_actions_destroy(&actions);
  }
  for (pid_t pid : pids) {
    int status = 0;
    rusage usage{};
    if (wait4(pid, &status, 0, &usage) != pid) {
      sample.ok = false;
      continue;
    }
    sample.cpuSeconds += usage.ru_utime.tv_sec + usage.ru_utime.tv_usec / 1e6 +
                         usage.ru_stime.tv_sec + usage.ru_stime.tv_usec / 1e6;
    sample.peakRssMib = std::max(sample.peakRssMib, usage.ru_maxrss / 1024.0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) sample.ok = false;
  }
  sample.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  return sample;
}

// Takes the file out of the page cache (its pages are clean, so they are simply dropped).
void DropFromPageCache(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return;
  ::fdatasync(fd);
  ::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
  ::close(fd);
}

// Writes the page cache's dirty pages out, so one tool's writes are not paid by the next.
void Settle() {
  ::sync();
}

double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values.empty() ? 0 : values[values.size() / 2];
}

void WriteVideo(const fs::path& path, long mib) {
  // Distinct fragments, so every one is hashed and stored.
  std::ofstream video(path, std::ios::binary);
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

// The longest of the request-to-end-of-body times that strumio fetch printed ("... end
// of body after T s ..."), in seconds; 0 when one is missing.
double TransferSeconds(const std::vector<fs::path>& outputs) {
  constexpr std::string_view kMark = "end of body after ";
  double longest = 0;
  for (const fs::path& output : outputs) {
    const std::string text = strumio::test::ReadText(output);
    const size_t at = text.find(kMark);
    if (at == std::string::npos) return 0;
    longest = std::max(longest, std::atof(text.c_str() + at + kMark.size()));
  }
  return longest;
}

struct Series {
  std::vector<double> rate, cpu, rss;
  void Add(const Sample& sample, double bytes) {
    rate.push_back(bytes / sample.seconds / (1 << 20));
    cpu.push_back(sample.cpuSeconds / (bytes / (1 << 30)));
    rss.push_back(sample.peakRssMib);
  }
};

// One copy of "receive, write twice": GET path from nginx on 127.0.0.1:port and its body
// into both files. 0 when the connection ended after a body and every write went in.
int ReceiveWriteTwice(uint16_t port, const char* path, const char* first, const char* second) {
  const strumio::platform::FileDescriptor connection = strumio::test::ConnectLoopback(port);
  if (!connection) return 1;
  const int socket = connection.Get();
  const std::string request =
      std::string("GET ") + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
  if (::send(socket, request.data(), request.size(), MSG_NOSIGNAL) !=
      static_cast<ssize_t>(request.size()))
    return 1;
  const int firstFd = ::open(first, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  const int secondFd = ::open(second, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (firstFd < 0 || secondFd < 0) return 1;

  // Slots go from the receiving thread to the second writer and back.
  constexpr size_t kSlots = 8;
  constexpr size_t kSlot = 256 << 10;
  std::vector<char> slots(kSlots * kSlot);
  std::vector<size_t> lengths(kSlots);
  std::mutex lock;
  std::condition_variable changed;
  size_t received = 0;  // slots filled so far
  size_t written = 0;   // slots the second writer is done with
  bool ended = false;
  bool ok = true;  // the second writer's, under lock
  bool firstOk = true;
  std::thread writer([&] {
    std::unique_lock guard(lock);
    for (;;) {
      changed.wait(guard, [&] { return written < received || ended; });
      if (written == received) return;
      const size_t slot = written % kSlots;
      guard.unlock();
      const bool wrote = ::write(secondFd, &slots[slot * kSlot], lengths[slot]) ==
                         static_cast<ssize_t>(lengths[slot]);
      guard.lock();
      ok = ok && wrote;
      ++written;
      changed.notify_all();
    }
  });
  bool header = true;
  std::string headerBytes;
  for (;;) {
    size_t slot = 0;
    {
      std::unique_lock guard(lock);
      changed.wait(guard, [&] { return received - written < kSlots; });
      slot = received % kSlots;
    }
    char* const bytes = &slots[slot * kSlot];
    ssize_t count = ::recv(socket, bytes, kSlot, MSG_WAITALL);
    if (count <= 0) break;
    size_t from = 0;
    if (header) {
      // The body starts after the blank line; nothing of the header is written.
      headerBytes.append(bytes, static_cast<size_t>(count));
      const size_t end = headerBytes.find("\r\n\r\n");
      if (end == std::string::npos) continue;
      header = false;
      from = static_cast<size_t>(count) - (headerBytes.size() - end - 4);
    }
    const size_t length = static_cast<size_t>(count) - from;
    if (from > 0) std::memmove(bytes, bytes + from, length);
    firstOk = firstOk && ::write(firstFd, bytes, length) == static_cast<ssize_t>(length);
    std::lock_guard guard(lock);
    lengths[slot] = length;
    ++received;
    changed.notify_all();
  }
  {
    std::lock_guard guard(lock);
    ended = true;
    changed.notify_all();
  }
  writer.join();
  return ok && firstOk && !header && ::close(firstFd) == 0 && ::close(secondFd) == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 6 && argv[1] == std::string_view("--receive-write-twice"))
    return ReceiveWriteTwice(static_cast<uint16_t>(std::atoi(argv[2])), argv[3], argv[4], argv[5]);
  long mib = 512;
  int rounds = 3;
  int parallel = 1;
  bool cold = false;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    const bool hasValue = i + 1 < argc;
    if (arg == "--mib" && hasValue)
      mib = std::atol(argv[++i]);
    else if (arg == "--rounds" && hasValue)
      rounds = std::atoi(argv[++i]);
    else if (arg == "--parallel" && hasValue)
      parallel = std::atoi(argv[++i]);
    else if (arg == "--cold")
      cold = true;
    else {
      std::fprintf(stderr, "usage: fetch_bench [--mib M] [--rounds R] [--parallel N] [--cold]\n");
      return 2;
    }
  }
  if (mib < 1 || rounds < 1 || parallel < 1 || parallel > 5) {
    std::fprintf(stderr, "fetch_bench: need mib >= 1, rounds >= 1, 1 <= parallel <= 5\n");
    return 2;
  }
  const double size = static_cast<double>(mib) * (1 << 20);
  const double bytes = size * parallel;

  TempDir work("strumio-bench");
  const fs::path www = work.Path() / "www";
  fs::create_directories(www);
  WriteVideo(www / "bench.flv", mib);
  NginxServer nginx({www, "", ""});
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
  const std::string videoPath = "/bench.flv";
  const std::string url = nginx.Url(videoPath);
  const fs::path source = www / "bench.flv";

  auto outputs = [&](const std::string& name) {
    std::vector<fs::path> paths;
    for (int i = 0; i < parallel; ++i)
      paths.push_back(work.Path() / (name + std::to_string(i) + ".txt"));
    return paths;
  };
  auto file = [&](const std::string& name, int i) {
    return work.Path() / (name + std::to_string(i) + ".out");
  };
  auto cache = [&](int i) { return work.Path() / ("cache" + std::to_string(i)); };
  auto strumioCommand = [&](const std::string& from, int i) {
    return std::vector<std::string>{
        STRUMIO_TOOL_PROGRAM, "fetch", from,   "-o", file("strumio", i).string(), "--cache",
        cache(i).string(),    "--uid", "bench"};
  };

  // What one request costs on top of the process: the baseline is a request that gets no
  // response at all (nothing listens on port 1), so it never receives a body.
  double baselineRss = 0;
  {
    fs::remove_all(cache(0));
    baselineRss =
        RunAll({strumioCommand("http://127.0.0.1:1/none.flv", 0)}, outputs("none")).peakRssMib;
  }

  struct Tool {
    const char* name;
    std::function<std::vector<std::vector<std::string>>()> commands;
    Series series{};
  };
  std::vector<Tool> tools;
  tools.push_back(
      {"curl -o", [&] {
         std::vector<std::vector<std::string>> commands;
         for (int i = 0; i < parallel; ++i)
           commands.push_back({"/usr/bin/curl", "-s", "-o", file("curl", i).string(), url});
         return commands;
       }});
  tools.push_back({"md5sum", [&] {
                     return std::vector<std::vector<std::string>>(
                         parallel, {"/usr/bin/md5sum", source.string()});
                   }});
  tools.push_back({"strumio fetch", [&] {
                     std::vector<std::vector<std::string>> commands;
                     for (int i = 0; i < parallel; ++i) commands.push_back(strumioCommand(url, i));
                     return commands;
                   }});
  const std::string self = fs::read_symlink("/proc/self/exe").string();
  tools.push_back({"receive, write twice", [&] {
                     std::vector<std::vector<std::string>> commands;
                     for (int i = 0; i < parallel; ++i)
                       commands.push_back(
                           {self, "--receive-write-twice", std::to_string(nginx.Port()), videoPath,
                            file("twice-a", i).string(), file("twice-b", i).string()});
                     return commands;
                   }});

  // Per round, so that the load of the machine at that moment cancels out.
  std::vector<double> toCurl, toMd5sum, cpuToCurl, toFloor, floorToMd5sum, transfer;
  for (int round = 0; round < rounds; ++round) {
    std::printf("round %d:", round);
    // A different tool goes first in each round, so none always gets the warmest start.
    for (size_t k = 0; k < tools.size(); ++k) {
      Tool& tool = tools[(k + static_cast<size_t>(round)) % tools.size()];
      for (int i = 0; i < parallel; ++i) {
        fs::remove(file("curl", i));
        fs::remove(file("strumio", i));
        fs::remove(file("twice-a", i));
        fs::remove(file("twice-b", i));
        fs::remove_all(cache(i));
      }
      Settle();
      if (cold) DropFromPageCache(source);
      const Sample sample = RunAll(tool.commands(), outputs("out"));
      if (!sample.ok) {
        std::fprintf(stderr, "\nfetch_bench: round %d: %s failed\n", round, tool.name);
        return 1;
      }
      if (tool.name == std::string("strumio fetch")) {
        for (int i = 0; i < parallel; ++i) {
          const auto fragments = std::distance(fs::directory_iterator(cache(i)), {});
          if (fs::file_size(file("strumio", i)) != static_cast<uintmax_t>(size) ||
              fragments != (mib + 1) / 2) {
            std::fprintf(stderr,
                         "\nfetch_bench: round %d: strumio copy %d: %ju bytes, %td fragments\n",
                         round, i, fs::file_size(file("strumio", i)), fragments);
            return 1;
          }
        }
      }
      if (tool.name == std::string("receive, write twice")) {
        for (int i = 0; i < parallel; ++i) {
          if (fs::file_size(file("twice-a", i)) != static_cast<uintmax_t>(size) ||
              fs::file_size(file("twice-b", i)) != static_cast<uintmax_t>(size)) {
            std::fprintf(stderr, "\nfetch_bench: round %d: receive-write-twice copy %d short\n",
                         round, i);
            return 1;
          }
        }
      }
      tool.series.Add(sample, bytes);
      if (tool.name == std::string("strumio fetch")) {
        const double seconds = TransferSeconds(outputs("out"));
        if (seconds > 0) transfer.push_back(bytes / seconds / (1 << 20));
      }
      std::printf("  %s %.0f MiB/s", tool.name, tool.series.rate.back());
      std::fflush(stdout);
    }
    std::printf("\n");
    toCurl.push_back(tools[2].series.rate.back() / tools[0].series.rate.back());
    toMd5sum.push_back(tools[2].series.rate.back() / tools[1].series.rate.back());
    cpuToCurl.push_back(tools[2].series.cpu.back() / tools[0].series.cpu.back());
    toFloor.push_back(tools[2].series.rate.back() / tools[3].series.rate.back());
    floorToMd5sum.push_back(tools[3].series.rate.back() / tools[1].series.rate.back());
  }

  std::printf("\n%ld MiB from nginx on loopback%s, %d at once, median of %d rounds\n", mib,
              cold ? " (served file not in the page cache)" : "", parallel, rounds);
  std::printf("%-21s %10s %11s %14s\n", "", "MiB/s", "CPU s/GiB", "peak RSS MiB");
  for (const Tool& tool : tools)
    std::printf("%-21s %10.0f %11.2f %14.1f\n", tool.name, Median(tool.series.rate),
                Median(tool.series.cpu), Median(tool.series.rss));
  std::printf(
      "strumio / curl %.2f, strumio / md5sum %.2f, CPU strumio / curl %.2f (medians "
      "of the rounds' ratios)\n",
      Median(toCurl), Median(toMd5sum), Median(cpuToCurl));
  std::printf("strumio / receive-write-twice %.2f, receive-write-twice / md5sum %.2f\n",
              Median(toFloor), Median(floorToMd5sum));
  std::printf(
      "strumio RSS per request %.1f MiB (over a fetch without a response: %.1f MiB); "
      "request to end of body alone %.0f MiB/s\n",
      Median(tools[2].series.rss) - baselineRss, baselineRss, Median(transfer));
  std::printf(
      "a round writes %.0f MiB of new files with strumio and receive-write-twice "
      "(output and cache), %.0f MiB with curl\n",
      2 * bytes / (1 << 20), bytes / (1 << 20));
  return 0;
}
