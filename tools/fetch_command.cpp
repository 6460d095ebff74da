// `strumio fetch`: one request through the library as a proxy makes it, the body written
// to a file as the library delivers it.

#include "fetch_command.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

namespace strumio::tool {

bool LoadLibrary(Library& library, bool verbose) {
  const char* path = std::getenv("STRUMIO_LIBRARY");
  if (!path || !*path) path = STRUMIO_LIBRARY_PATH;
  library.handle = ::dlopen(path, RTLD_NOW | RTLD_LOCAL);
  if (!library.handle) {
    std::fprintf(stderr, "strumio: cannot load %s: %s\n", path, ::dlerror());
    return false;
  }
  library.init = reinterpret_cast<strumio_init_fn>(::dlsym(library.handle, "Init"));
  library.fetchData = reinterpret_cast<strumio_fetch_data_fn>(::dlsym(library.handle, "FetchData"));
  library.startShareClient =
      reinterpret_cast<strumio_start_share_client_fn>(::dlsym(library.handle, "StartShareClient"));
  library.stopShareClient =
      reinterpret_cast<strumio_stop_share_client_fn>(::dlsym(library.handle, "StopShareClient"));
  if (!library.init || !library.fetchData || !library.startShareClient ||
      !library.stopShareClient) {
    std::fprintf(stderr, "strumio: %s lacks an entry point\n", path);
    return false;
  }
  if (verbose) std::printf("loaded %s\n", path);
  return true;
}

std::string XdgFolder(const char* variable, const char* underHome) {
  if (const char* xdg = std::getenv(variable); xdg && *xdg) return xdg;
  if (const char* home = std::getenv("HOME"); home && *home) return std::string(home) + underHome;
  return "/tmp";
}

std::string DefaultCache() {
  const std::string base = XdgFolder("XDG_CACHE_HOME", "/.cache");
  ::mkdir(base.c_str(), 0755);
  return base + "/strumio";
}

namespace {

using Clock = std::chrono::steady_clock;

// The status code of a response header, -1 when there is none.
int StatusOf(const std::string& header) {
  const size_t space = header.find(' ');
  if (space == std::string::npos) return -1;
  return std::atoi(header.c_str() + space + 1);
}

// Codes after which the library signals "no body" before the end of the body.
bool WithoutBody(int status) {
  return status == 204 || status == 304 || status == 100 || status == 101 || status == 301;
}

// What the callbacks saw. They run on the library's threads; one request at a time.
struct Transfer {
  std::mutex lock;
  std::condition_variable changed;
  int fd = -1;
  std::string header;
  bool headerEnded = false;
  long long bodyBytes = 0;
  int emptyCalls = 0;
  bool ended = false;
  bool dataAfterEnd = false;
  int writeError = 0;
  Clock::time_point start;
  std::optional<Clock::time_point> firstByte;
  Clock::time_point end;
} transfer;

int32_t OnHeader(const char* bytes, int32_t count, int32_t) {
  std::lock_guard guard(transfer.lock);
  if (bytes && count > 0)
    transfer.header.append(bytes, static_cast<size_t>(count));
  else
    transfer.headerEnded = true;
  return 0;
}

int32_t OnData(const char* bytes, int32_t count, int32_t) {
  std::unique_lock guard(transfer.lock);
  if (!bytes || count <= 0) {
    // Responses without a body get an empty call right after the header as well; the end
    // of the body is the last empty call.
    ++transfer.emptyCalls;
    if (transfer.emptyCalls < (WithoutBody(StatusOf(transfer.header)) ? 2 : 1)) return 0;
    transfer.ended = true;
    transfer.end = Clock::now();
    guard.unlock();
    transfer.changed.notify_all();
    return 0;
  }
  if (transfer.ended) transfer.dataAfterEnd = true;
  if (!transfer.firstByte) transfer.firstByte = Clock::now();
  const int fd = transfer.fd;
  guard.unlock();
  // Written outside the lock so the progress line never waits for the disk.
  size_t left = static_cast<size_t>(count);
  while (left > 0) {
    const ssize_t written = ::write(fd, bytes, left);
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) {
      guard.lock();
      transfer.writeError = written < 0 ? errno : ENOSPC;
      return -1;  // the proxy no longer takes the request
    }
    bytes += written;
    left -= static_cast<size_t>(written);
  }
  guard.lock();
  transfer.bodyBytes += count;
  return 0;
}

struct Target {
  std::string host;  // with ":port" when the URL has one
  std::string path;
};

// "http://host[:port]/path"; the path is "/" when the URL has none.
Target ParseUrl(const std::string& url) {
  Target target;
  const std::string scheme = "http://";
  std::string rest = url.compare(0, scheme.size(), scheme) == 0 ? url.substr(scheme.size()) : url;
  const size_t slash = rest.find('/');
  target.host = rest.substr(0, slash);
  target.path = slash == std::string::npos ? "/" : rest.substr(slash);
  return target;
}

std::string RequestHeaderFor(const std::string& url) {
  const Target target = ParseUrl(url);
  return "GET " + target.path + " HTTP/1.1\r\nHost: " + target.host +
         "\r\nUser-Agent: strumio-fetch\r\nAccept: */*\r\nConnection: close\r\n\r\n";
}

std::string DefaultOutput(const std::string& url) {
  std::string path = ParseUrl(url).path;
  path = path.substr(0, path.find('?'));
  const size_t slash = path.rfind('/');
  std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  return name.empty() ? "strumio.out" : name;
}


std::optional<long long> ContentLengthOf(const std::string& header) {
  std::string lower = header;
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  const std::string name = "\ncontent-length:";
  const size_t at = lower.find(name);
  if (at == std::string::npos) return std::nullopt;
  return std::atoll(header.c_str() + at + name.size());
}

double Seconds(Clock::duration duration) {
  return std::chrono::duration<double>(duration).count();
}

void PrintProgress(long long bytes, Clock::duration elapsed) {
  const double seconds = Seconds(elapsed);
  const double rate = seconds > 0 ? bytes / seconds / (1 << 20) : 0;
  std::fprintf(stderr, "\r%lld bytes  %.1f MiB/s  %.1f s   ", bytes, rate, seconds);
}

void Usage() {
  std::fprintf(stderr, "usage: strumio fetch URL [-o FILE] [--cache DIR] [--uid ID]\n");
}

}  // namespace

int FetchCommand(int argc, char** argv) {
  std::string url, output, cache, uid = "strumio-fetch";
  for (int i = 0; i < argc; ++i) {
    const std::string arg = argv[i];
    const bool hasValue = i + 1 < argc;
    if (arg == "-o" && hasValue)
      output = argv[++i];
    else if (arg == "--cache" && hasValue)
      cache = argv[++i];
    else if (arg == "--uid" && hasValue)
      uid = argv[++i];
    else if (url.empty() && arg[0] != '-')
      url = arg;
    else {
      Usage();
      return 2;
    }
  }
  if (url.empty()) {
    Usage();
    return 2;
  }
  if (output.empty()) output = DefaultOutput(url);
  if (cache.empty()) cache = DefaultCache();

  Library library;
  if (!LoadLibrary(library, false)) return 1;
  transfer.fd = ::open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (transfer.fd < 0) {
    std::fprintf(stderr, "strumio: cannot create %s: %s\n", output.c_str(), std::strerror(errno));
    return 1;
  }
  if (!library.init(uid.c_str(), 0, cache.c_str(), 0)) {
    std::fprintf(stderr, "strumio: the library refused the user id or the cache directory\n");
    return 1;
  }
  const std::string header = RequestHeaderFor(url);
  transfer.start = Clock::now();
  const int32_t request = library.fetchData(header.c_str(), 0, url.c_str(), 0, OnHeader, OnData);
  if (request < 0) {
    std::fprintf(stderr, "strumio: the library refused the request for %s\n", url.c_str());
    return 1;
  }

  const bool terminal = ::isatty(STDERR_FILENO) == 1;
  std::unique_lock guard(transfer.lock);
  while (!transfer.ended) {
    transfer.changed.wait_for(guard, std::chrono::milliseconds(200));
    if (terminal && !transfer.ended)
      PrintProgress(transfer.bodyBytes, Clock::now() - transfer.start);
  }
  if (terminal) {
    PrintProgress(transfer.bodyBytes, transfer.end - transfer.start);
    std::fprintf(stderr, "\n");
  }
  // The library queues its download report right after the end-of-body call; give it the
  // moment to do so before the process exits (the queue itself is drained at exit).
  guard.unlock();
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  guard.lock();

  const bool closed = ::close(transfer.fd) == 0;
  const int status = StatusOf(transfer.header);
  const std::optional<long long> expected = ContentLengthOf(transfer.header);
  const double total = Seconds(transfer.end - transfer.start);
  const double firstByte = transfer.firstByte ? Seconds(*transfer.firstByte - transfer.start) : -1;
  std::printf("%s: %lld bytes in %.3f s, first body byte after %.3f s, status %d, into %s\n",
              url.c_str(), transfer.bodyBytes, total, firstByte, status, output.c_str());

  std::string failure;
  if (transfer.header.empty() || !transfer.headerEnded)
    failure = "no response header arrived";
  else if (status < 200 || status > 299)
    failure = "the origin answered " + std::to_string(status);
  else if (transfer.writeError != 0 || !closed)
    failure = std::string("cannot write ") + output + ": " +
              std::strerror(transfer.writeError ? transfer.writeError : errno);
  else if (transfer.dataAfterEnd)
    failure = "body bytes came after the end of the body";
  else if (expected && *expected != transfer.bodyBytes)
    failure = "incomplete body: " + std::to_string(transfer.bodyBytes) + " of " +
              std::to_string(*expected) + " bytes";
  if (!failure.empty()) {
    std::fprintf(stderr, "strumio: %s\n", failure.c_str());
    return 1;
  }
  return 0;
}

}  // namespace strumio::tool
