// `strumio proxy`: the host a person runs. A local HTTP forward proxy that hands video
// requests to the library and shares the fragment cache with other users meanwhile.

#include "proxy_command.h"

#ifdef _WIN32
#include <io.h>
#include <process.h>
#else
#include <fcntl.h>
#include <malloc.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <regex>
#include <string>
#include <vector>

#include "fetch_command.h"
#include "host_system.h"
#include "proxy_intercept.h"
#include "proxy_server.h"

#include <boost/asio/signal_set.hpp>

namespace strumio::tool {

namespace {

constexpr int32_t kDefaultShareKeepAliveMs = 60000;
constexpr uint32_t kShareFolderMb = 2048;
constexpr uint32_t kShareFreeDiskMb = 256;

void Usage() {
  std::fprintf(stderr,
               "usage: strumio proxy [--listen ADDR:PORT] [--cache DIR] [--uid ID] [--no-share]\n"
               "                     [--video REGEX]... [--max-connections N] [--loopback-only] "
               "[-v]\n"
               "                     [--tls-intercept HOST:PORT]... [--keepalive MS]\n");
}

// Accepts exactly 32 uppercase hexadecimal digits, so other files in the cache folder, including
// names with lowercase digits, stay out of the count.
bool IsFragmentName(const std::string& name) {
  if (name.size() != 32) return false;
  for (char c : name)
    if (!((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'))) return false;
  return true;
}

size_t FragmentsIn(const std::string& directory) {
  size_t count = 0;
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator(PathOf(directory), error))
    if (IsFragmentName(entry.path().filename().string())) ++count;
  return count;
}

// Divides by 1048576: 1572864 bytes become "1.5 MiB".
std::string Mebibytes(uint64_t bytes) {
  char text[32];
  std::snprintf(text, sizeof text, "%.1f MiB", static_cast<double>(bytes) / (1 << 20));
  return text;
}

// The one status line on a terminal, and the request log under it.
class Console {
 public:
  // Standard error decides whether there is a status line; when it is redirected, the log holds
  // plain lines without escape codes. The stats are held by reference and must outlive the
  // console.
  Console(const ProxyStats& stats, std::string cache, bool share)
      : stats_(stats), cache_(std::move(cache)), share_(share), terminal_(::isatty(2) == 1) {}

  // The escape sequence returns to the first column and erases the status line, so the log line
  // takes its place and the status is drawn again beneath it.
  void Log(const std::string& line) {
    if (terminal_) std::fputs("\r\033[K", stderr);
    std::fprintf(stderr, "%s\n", line.c_str());
    if (terminal_) Draw();
  }

  void Tick() {
    if (!terminal_) return;
    // Counting walks the cache folder, so it happens on the first tick and then on every second
    // one. Draws in between show the last count.
    if (++ticks_ % 2 == 1) fragments_ = FragmentsIn(cache_);
    std::fputs("\r\033[K", stderr);
    Draw();
  }

  void End() {
    if (terminal_) std::fputs("\n", stderr);
  }

 private:
  // Prints no newline, which leaves the cursor on the status line for the next erase; End()
  // supplies the final one.
  void Draw() {
    std::fprintf(stderr,
                 "%d in flight (%d via library) | library %s: origin %s, peers %s | direct %s | "
                 "%zu fragments %s",
                 stats_.requests.load(), stats_.libraryRequests.load(),
                 Mebibytes(stats_.libraryBytes).c_str(), Mebibytes(stats_.originBytes).c_str(),
                 Mebibytes(stats_.peerDirectBytes + stats_.peerRelayedBytes).c_str(),
                 Mebibytes(stats_.directBytes).c_str(), fragments_,
                 share_ ? "shared" : "cached (not shared)");
    std::fflush(stderr);
  }

  const ProxyStats& stats_;
  const std::string cache_;
  const bool share_;
  const bool terminal_;
  unsigned ticks_ = 0;
  size_t fragments_ = 0;
};

// Splits at the last colon, so an IPv6 address keeps its own: "[::1]:8080" gives the address "::1"
// and port 8080. The options stay unchanged when the text is rejected.
bool ParseListen(const std::string& text, ProxyOptions& options) {
  const size_t colon = text.rfind(':');
  if (colon == std::string::npos || colon == 0) return false;
  std::string address = text.substr(0, colon);
  if (address.size() > 2 && address.front() == '[' && address.back() == ']')
    address = address.substr(1, address.size() - 2);
  char* end = nullptr;
  const long port = std::strtol(text.c_str() + colon + 1, &end, 10);
  // The checks refuse trailing text such as "80x", an empty port and values outside 0 to 65535, so
  // the cast to 16 bits below loses nothing.
  if (*end != '\0' || end == text.c_str() + colon + 1 || port < 0 || port > 65535) return false;
  options.listenAddress = address;
  options.listenPort = static_cast<uint16_t>(port);
  return true;
}

std::string NewUserId() {
  unsigned char bytes[16] = {};
#ifdef _WIN32
  // The system's generator (RtlGenRandom) behind it.
  std::random_device source;
  for (unsigned char& byte : bytes) byte = static_cast<unsigned char>(source());
#else
  const int fd = ::open("/dev/urandom", O_RDONLY | O_CLOEXEC);
  const bool got = fd >= 0 && ::read(fd, bytes, sizeof bytes) == static_cast<ssize_t>(sizeof bytes);
  if (fd >= 0) ::close(fd);
  if (!got) return {};
#endif
  char text[40];
  std::snprintf(text, sizeof text,
                "%02X%02X%02X%02X-%02X%02X-%02X%02X-%02X%02X-%02X%02X%02X%02X%02X%02X", bytes[0],
                bytes[1], bytes[2], bytes[3], bytes[4], bytes[5], bytes[6], bytes[7], bytes[8],
                bytes[9], bytes[10], bytes[11], bytes[12], bytes[13], bytes[14], bytes[15]);
  return text;
}

// The user's folder of the proxy's own files (its user id, its CA): the roaming
// application-data folder on Windows.
std::string ConfigFolder() {
#ifdef _WIN32
  if (const char* roaming = std::getenv("APPDATA"); roaming && *roaming)
    return std::string(roaming) + "\\strumio";
#endif
  return XdgFolder("XDG_CONFIG_HOME", "/.config") + "/strumio";
}

}  // namespace

std::string DefaultUserIdFile() {
#ifdef _WIN32
  return ConfigFolder() + "\\user-id";
#else
  return ConfigFolder() + "/user-id";
#endif
}

std::string KeptUserId(const std::string& idFile) {
  {
    std::ifstream in(PathOf(idFile));
    std::string id;
    if (in && std::getline(in, id) && !id.empty()) return id;
  }
  const std::string id = NewUserId();
  if (id.empty()) return {};
  std::error_code error;
  std::filesystem::create_directories(PathOf(idFile).parent_path(), error);
  // Written aside and moved in place, so a second proxy starting at the same moment reads
  // a whole id or none.
  const std::string aside = idFile + ".new" + std::to_string(::getpid());
  {
    std::ofstream out(PathOf(aside), std::ios::trunc);
    out << id << "\n";
    if (!out.flush()) return {};
  }
  // A link fails where the name is taken, unlike a rename.
  std::filesystem::create_hard_link(PathOf(aside), PathOf(idFile), error);
  std::error_code ignored;
  std::filesystem::remove(PathOf(aside), ignored);
  if (error) {
    std::ifstream in(PathOf(idFile));  // another proxy was first
    std::string kept;
    return in && std::getline(in, kept) && !kept.empty() ? kept : std::string();
  }
  return id;
}

int ProxyCommand(int argc, char** argv) {
  ProxyOptions options;
  std::vector<std::string> intercepted;
  std::string cache, uid;
  bool share = true, verbose = false;
  // How often the share client announces all it holds: a tracker told the same period
  // drops a holder three periods after its last announcement.
  long keepAliveMs = kDefaultShareKeepAliveMs;
  for (int i = 0; i < argc; ++i) {
    const std::string arg = argv[i];
    const bool hasValue = i + 1 < argc;
    if (arg == "--listen" && hasValue) {
      if (!ParseListen(argv[++i], options)) {
        std::fprintf(stderr, "strumio proxy: --listen takes ADDR:PORT\n");
        return 2;
      }
    } else if (arg == "--cache" && hasValue) {
      cache = argv[++i];
    } else if (arg == "--uid" && hasValue) {
      uid = argv[++i];
    } else if (arg == "--video" && hasValue) {
      options.videoPatterns.push_back(argv[++i]);
    } else if (arg == "--max-connections" && hasValue) {
      options.maxConnections = std::strtoul(argv[++i], nullptr, 10);
      if (options.maxConnections == 0) {
        std::fprintf(stderr, "strumio proxy: --max-connections takes a positive number\n");
        return 2;
      }
    } else if (arg == "--keepalive" && hasValue) {
      char* end = nullptr;
      keepAliveMs = std::strtol(argv[++i], &end, 10);
      if (*end != '\0' || keepAliveMs < 1000 || keepAliveMs > 86400000) {
        std::fprintf(stderr, "strumio proxy: --keepalive takes milliseconds, 1000 to 86400000\n");
        return 2;
      }
    } else if (arg == "--tls-intercept" && hasValue) {
      const std::string authority = argv[++i];
      const size_t colon = authority.rfind(':');
      if (colon == 0 || colon == std::string::npos || colon + 1 == authority.size() ||
          authority.find_first_not_of("0123456789", colon + 1) != std::string::npos) {
        std::fprintf(stderr, "strumio proxy: --tls-intercept takes HOST:PORT\n");
        return 2;
      }
      intercepted.push_back(authority);
    } else if (arg == "--no-share") {
      share = false;
    } else if (arg == "--loopback-only") {
      options.loopbackOnly = true;
    } else if (arg == "-v") {
      verbose = true;
    } else {
      const bool wantsValue = arg == "--listen" || arg == "--cache" || arg == "--uid" ||
                              arg == "--video" || arg == "--max-connections" ||
                              arg == "--tls-intercept" || arg == "--keepalive";
      std::fprintf(stderr, "strumio proxy: %s\n",
                   (wantsValue                          ? arg + " needs a value"
                    : !arg.empty() && arg[0] == '-' ? "unknown option " + arg
                                                    : "unexpected argument '" + arg + "'")
                       .c_str());
      Usage();
      return 2;
    }
  }
  for (const std::string& pattern : options.videoPatterns) {
    try {
      std::regex check(pattern);
    } catch (const std::regex_error& error) {
      std::fprintf(stderr, "strumio proxy: --video %s: %s\n", pattern.c_str(), error.what());
      return 2;
    }
  }
  if (cache.empty()) cache = DefaultCache();
  if (uid.empty()) {
    uid = KeptUserId(DefaultUserIdFile());
    if (uid.empty()) {
      std::fprintf(stderr, "strumio proxy: cannot keep a user id in %s\n",
                   DefaultUserIdFile().c_str());
      return 1;
    }
  }
  std::error_code made;
  if (std::filesystem::exists(PathOf(cache), made) &&
      !std::filesystem::is_directory(PathOf(cache), made)) {
    std::fprintf(stderr, "strumio proxy: --cache %s: not a folder\n", cache.c_str());
    return 2;
  }
  std::filesystem::create_directories(PathOf(cache), made);
  if (made) {
    std::fprintf(stderr, "strumio proxy: cannot make the cache folder %s: %s\n", cache.c_str(),
                 made.message().c_str());
    return 1;
  }
  if (const std::string problem = WriteProblem(cache); !problem.empty()) {
    std::fprintf(stderr, "strumio proxy: cannot write in the cache %s: %s\n", cache.c_str(),
                 problem.c_str());
    return 1;
  }
  if (!intercepted.empty()) {
    std::string failure;
    std::unique_ptr<ProxyCa> ca = ProxyCa::LoadOrCreate(ConfigFolder(), failure);
    if (!ca) {
      std::fprintf(stderr, "strumio proxy: --tls-intercept: %s\n", failure.c_str());
      return 1;
    }
    std::printf("strumio proxy: ends TLS itself for");
    for (const std::string& authority : intercepted) std::printf(" %s", authority.c_str());
    std::printf(" with certificates from its CA %s; a browser must trust that CA for them\n",
                ca->CertificatePath().c_str());
    options.interceptor = std::make_shared<TlsInterceptor>(std::move(ca), intercepted);
  }

  // Fragment-sized buffers come and go on many threads. With the allocator's moving
  // threshold, each freed one raises it until later ones come from the thread's heap and
  // stay there, so the resident size crept up with every round of videos; a fixed
  // threshold gives them back to the system when freed.
#ifndef _WIN32
  ::mallopt(M_MMAP_THRESHOLD, 128 * 1024);
#endif
  // The library's entry points take the system's code page on Windows.
  const std::optional<std::string> cacheText = LibraryPathText(cache);
  if (!cacheText) {
    std::fprintf(stderr, "strumio proxy: the system's code page cannot write the cache path %s\n",
                 cache.c_str());
    return 1;
  }
  Library library;
  if (!LoadStrumio(library, false)) return 1;
  if (!library.init(uid.c_str(), 0, cacheText->c_str(), 0)) {
    std::fprintf(stderr, "strumio proxy: the library refused the user id or the cache directory\n");
    return 1;
  }
#ifndef _WIN32
  std::signal(SIGPIPE, SIG_IGN);
#endif

  // Never destroyed: the library's threads may still hold relays bound to it at exit.
  auto* io = new boost::asio::io_context(1);
  ProxyStats stats;
  Console console(stats, cache, share);
  if (verbose) options.requestLog = [&console](const std::string& line) { console.Log(line); };
  ProxyServer server(*io, options, library, stats);
  std::string error;
  if (!server.Listen(&error)) {
    std::fprintf(stderr, "strumio proxy: %s\n", error.c_str());
    return 1;
  }
  if (share && !library.startShareClient(static_cast<int32_t>(keepAliveMs), cacheText->c_str(),
                                         uid.c_str(), kShareFolderMb, kShareFreeDiskMb)) {
    std::fprintf(stderr, "strumio proxy: the share client did not start\n");
    return 1;
  }
  if (share)
    if (const std::string problem = TrackerProblem(); !problem.empty())
      std::fprintf(stderr, "strumio proxy: %s\n", problem.c_str());
  // Caught from before the listening line, so a signal right after it stops us cleanly.
  boost::asio::signal_set signals(*io, SIGINT, SIGTERM);
  signals.async_wait([&](const boost::system::error_code&, int) {
    server.Stop();
    LibraryRelay::ShutDown();
    io->stop();
  });
  std::printf("strumio proxy: listening on %s:%u, cache %s, user %s%s\n",
              options.listenAddress.c_str(), server.Port(), cache.c_str(), uid.c_str(),
              share ? ", sharing" : "");
  std::fflush(stdout);

  boost::asio::steady_timer tick(*io);
  std::function<void()> schedule = [&] {
    tick.expires_after(std::chrono::seconds(1));
    tick.async_wait([&](const boost::system::error_code& failed) {
      if (failed) return;
      console.Tick();
      schedule();
    });
  };
  schedule();
  server.Start();
  io->run();

  console.End();
  if (share) library.stopShareClient();
  std::printf("strumio proxy: stopped\n");
  std::fflush(stdout);
  // Library requests may still be running on their own threads; end without running the
  // destructors they could race with.
  std::_Exit(0);
}

}  // namespace strumio::tool
