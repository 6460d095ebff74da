// `strumio fetch`: one request through the library as a proxy makes it, the body written
// to a file as the library delivers it.

#include "fetch_command.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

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

const char* FetchUsage() {
  return "usage: strumio fetch URL [-o FILE] [--cache DIR] [--uid ID]\n"
         "\n"
         "Gets one video URL through the library, exactly as a proxy hands it a request,\n"
         "and saves the body. The fragments it downloads stay in the cache, and a complete\n"
         "download is published to the tracker (see the settings in 'strumio --help').\n"
         "\n"
         "  URL          http://HOST[:PORT]/PATH; PORT defaults to 80\n"
         "  -o FILE      where the body is saved; an existing folder gets the default name\n"
         "               inside it. Default: the URL's last path segment, percent-decoded\n"
         "               ('/' and control bytes become '_'), in the current folder;\n"
         "               \"index.html\" when the path ends in '/', \"strumio.out\" when the\n"
         "               segment is \".\" or \"..\"\n"
         "  --cache DIR  the fragment cache. Default: $XDG_CACHE_HOME/strumio, else\n"
         "               ~/.cache/strumio\n"
         "  --uid ID     the user id sent with reports and publications. Default:\n"
         "               strumio-fetch\n"
         "  -h, --help   this text\n"
         "\n"
         "The body is written to a hidden temporary file beside FILE and renamed to FILE\n"
         "only when it is complete: a failed or partial fetch leaves no file behind and an\n"
         "existing FILE untouched. Success prints one line with the figures on stdout.\n"
         "\n"
         "Exit status: 0 the whole body was saved; 1 the fetch failed (the reason on\n"
         "stderr: no connection, an answer other than 2xx, a short body, a write error);\n"
         "2 a bad command line.\n";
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

// How long a finished request's thread gets to queue its download report.
constexpr std::chrono::milliseconds kReportQueueWait{2000};
// The connect that names why no response header came.
constexpr int kProbeTimeoutMs = 2000;

// The status code of a response header, -1 when it has no "HTTP/x.y NNN" status line.
int StatusOf(const std::string& header) {
  const size_t space = header.find(' ');
  if (header.compare(0, 5, "HTTP/") != 0 || space == std::string::npos || space > 12 ||
      header.size() < space + 4)
    return -1;
  int status = 0;
  for (size_t i = space + 1; i < space + 4; ++i) {
    if (!std::isdigit(static_cast<unsigned char>(header[i]))) return -1;
    status = status * 10 + (header[i] - '0');
  }
  return status;
}

// The start of an answer that is not HTTP, fit for a terminal.
std::string Printable(const std::string& bytes) {
  std::string text;
  for (const char c : bytes.substr(0, 40)) {
    if (c == '\r' || c == '\n') break;
    text += std::isprint(static_cast<unsigned char>(c)) ? c : '?';
  }
  return text;
}

// Codes after which the library signals "no body" before the end of the body.
bool WithoutBody(int status) {
  return status == 204 || status == 304 || status == 100 || status == 101 || status == 301;
}

// What the callbacks saw. They run on the library's threads; one request at a time.
// Never freed: a library thread may still touch it while the process exits.
struct Transfer {
  std::mutex lock;
  std::condition_variable changed;
  int fd = -1;
  std::string header;
  bool headerEnded = false;
  long long bodyBytes = 0;
  int emptyCalls = 0;
  bool ended = false;
  bool requestThreadEnded = false;
  bool dataAfterEnd = false;
  int writeError = 0;
  Clock::time_point start;
  std::optional<Clock::time_point> firstByte;
  Clock::time_point end;
};
Transfer& transfer = *new Transfer;

// The end-of-body call comes from the request's own thread, which queues the download
// report right after it and then ends. Its end is therefore the moment the report is
// queued; from there the host library's exit drain delivers it.
struct RequestThreadWatch {
  bool armed = false;
  ~RequestThreadWatch() {
    if (!armed) return;
    {
      std::lock_guard guard(transfer.lock);
      transfer.requestThreadEnded = true;
    }
    transfer.changed.notify_all();
  }
};
thread_local RequestThreadWatch requestThreadWatch;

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
    requestThreadWatch.armed = true;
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
  std::string host;
  std::string port = "80";
  std::string hostField;  // as in the URL: with ":port" when it has one
  std::string path;       // "/" when the URL has none; without a "#fragment"
};

bool StartsWithHttp(const std::string& url) {
  static const char scheme[] = "http://";
  if (url.size() < sizeof scheme - 1) return false;
  for (size_t i = 0; i < sizeof scheme - 1; ++i)
    if (std::tolower(static_cast<unsigned char>(url[i])) != scheme[i]) return false;
  return true;
}

// "http://host[:port][/path]"; the reason in error otherwise.
std::optional<Target> ParseUrl(const std::string& url, std::string& error) {
  if (!StartsWithHttp(url)) {
    error = "it must start with http://";
    return std::nullopt;
  }
  Target target;
  const std::string rest = url.substr(7);
  const size_t hostEnd = rest.find_first_of("/?#");
  target.hostField = rest.substr(0, hostEnd);
  target.host = target.hostField;
  if (const size_t colon = target.hostField.rfind(':'); colon != std::string::npos) {
    target.host = target.hostField.substr(0, colon);
    target.port = target.hostField.substr(colon + 1);
    const bool digits = !target.port.empty() && target.port.size() <= 5 &&
                        target.port.find_first_not_of("0123456789") == std::string::npos;
    if (!digits || std::atoi(target.port.c_str()) < 1 || std::atoi(target.port.c_str()) > 65535) {
      error = "bad port '" + target.port + "'";
      return std::nullopt;
    }
  }
  if (target.host.empty()) {
    error = "no host";
    return std::nullopt;
  }
  std::string path = hostEnd == std::string::npos ? "" : rest.substr(hostEnd);
  path = path.substr(0, path.find('#'));
  target.path = path.empty() || path[0] != '/' ? "/" + path : path;
  return target;
}

std::string RequestHeaderFor(const Target& target) {
  return "GET " + target.path + " HTTP/1.1\r\nHost: " + target.hostField +
         "\r\nUser-Agent: strumio-fetch\r\nAccept: */*\r\nConnection: close\r\n\r\n";
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The name a fetch without -o saves to, from the URL's path (query included).
std::string OutputNameFor(const std::string& path) {
  const std::string plain = path.substr(0, path.find('?'));
  const std::string segment = plain.substr(plain.rfind('/') + 1);
  if (segment.empty()) return "index.html";
  std::string name;
  for (size_t i = 0; i < segment.size(); ++i) {
    char c = segment[i];
    if (c == '%' && i + 2 < segment.size() && HexValue(segment[i + 1]) >= 0 &&
        HexValue(segment[i + 2]) >= 0) {
      c = static_cast<char>(HexValue(segment[i + 1]) * 16 + HexValue(segment[i + 2]));
      i += 2;
    }
    // A decoded '/' must not reach into another folder; control bytes make names that
    // cannot be typed.
    if (c == '/' || static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = '_';
    name += c;
  }
  if (name == "." || name == "..") return "strumio.out";
  return name;
}


std::optional<long long> ContentLengthOf(const std::string& header) {
  std::string lower = header;
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  const std::string name = "\ncontent-length:";
  const size_t at = lower.find(name);
  if (at == std::string::npos) return std::nullopt;
  return std::atoll(header.c_str() + at + name.size());
}

std::string LowerFirst(std::string text) {
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return text;
}

// Why a request ended without a response header: the library only tells that none came,
// so one short connect of our own names the cause.
std::string DiagnoseNoHeader(const Target& target) {
  const std::string where = target.host + ":" + target.port;
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (const int rc = ::getaddrinfo(target.host.c_str(), target.port.c_str(), &hints, &found);
      rc != 0)
    return "cannot resolve " + target.host + ": " + ::gai_strerror(rc);
  std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> owner(found, &::freeaddrinfo);
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return "no response header arrived from " + where;
  int error = 0;
  if (::connect(fd, found->ai_addr, found->ai_addrlen) != 0) {
    error = errno;
    if (error == EINPROGRESS) {
      pollfd ready{fd, POLLOUT, 0};
      const int polled = ::poll(&ready, 1, kProbeTimeoutMs);
      socklen_t size = sizeof error;
      if (polled == 0)
        error = ETIMEDOUT;
      else if (polled < 0 || ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size) != 0)
        error = errno;
    }
  }
  ::close(fd);
  if (error == 0) return where + " accepts connections but sent no valid response header";
  return "cannot connect to " + where + ": " + LowerFirst(std::strerror(error));
}

double Seconds(Clock::duration duration) {
  return std::chrono::duration<double>(duration).count();
}

void PrintProgress(long long bytes, Clock::duration elapsed) {
  const double seconds = Seconds(elapsed);
  const double rate = seconds > 0 ? bytes / seconds / (1 << 20) : 0;
  std::fprintf(stderr, "\r%lld bytes  %.1f MiB/s  %.1f s   ", bytes, rate, seconds);
}

// The temporary file that an interrupt must not leave behind. A fixed buffer, since the
// signal handler may read nothing else.
char interruptedFile[PATH_MAX];

void RemoveAndDie(int signal) {
  if (interruptedFile[0] != '\0') ::unlink(interruptedFile);
  std::signal(signal, SIG_DFL);
  std::raise(signal);
}

// The body goes to a hidden file beside its destination and takes the destination's
// name only when complete.
class OutputFile {
 public:
  explicit OutputFile(std::string destination) : destination_(std::move(destination)) {}
  ~OutputFile() { Discard(); }

  const std::string& Destination() const { return destination_; }

  // The descriptor to write to, -1 with the reason printed.
  int Create() {
    const size_t slash = destination_.rfind('/');
    const std::string folder = slash == std::string::npos ? "." : destination_.substr(0, slash + 1);
    temporary_ = folder + (slash == std::string::npos ? "/" : "") + ".strumio-fetch-XXXXXX";
    if (temporary_.size() >= sizeof interruptedFile) {
      std::fprintf(stderr, "strumio: the path %s is too long\n", destination_.c_str());
      return -1;
    }
    fd_ = ::mkostemp(temporary_.data(), O_CLOEXEC);
    if (fd_ < 0) {
      std::fprintf(stderr, "strumio: cannot create a file in %s: %s\n", folder.c_str(),
                   std::strerror(errno));
      temporary_.clear();
      return -1;
    }
    // mkostemp makes the file private; a saved download gets the usual mode.
    const mode_t mask = ::umask(0);
    ::umask(mask);
    ::fchmod(fd_, 0666 & ~mask);
    std::strcpy(interruptedFile, temporary_.c_str());
    std::signal(SIGINT, RemoveAndDie);
    std::signal(SIGTERM, RemoveAndDie);
    std::signal(SIGHUP, RemoveAndDie);
    return fd_;
  }

  // 0, or the errno of the failed close or rename.
  int Commit() {
    int error = 0;
    if (::close(fd_) != 0) error = errno;
    fd_ = -1;
    if (error == 0 && ::rename(temporary_.c_str(), destination_.c_str()) != 0) error = errno;
    if (error == 0) Forget();
    return error;
  }

  void Discard() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    if (!temporary_.empty()) ::unlink(temporary_.c_str());
    Forget();
  }

 private:
  void Forget() {
    temporary_.clear();
    interruptedFile[0] = '\0';
  }

  std::string destination_;
  std::string temporary_;
  int fd_ = -1;
};

int BadCommandLine(const std::string& what) {
  std::fprintf(stderr, "strumio fetch: %s\nTry 'strumio fetch --help'.\n", what.c_str());
  return 2;
}

bool IsFolder(const std::string& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

}  // namespace

int FetchCommand(int argc, char** argv) {
  std::string url, output, cache, uid = "strumio-fetch";
  for (int i = 0; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "-h" || arg == "--help") {
      std::fputs(FetchUsage(), stdout);
      return 0;
    }
    if (arg == "-o" || arg == "--cache" || arg == "--uid") {
      if (i + 1 >= argc) return BadCommandLine(arg + " needs a value");
      const std::string value = argv[++i];
      if (value.empty()) return BadCommandLine(arg + " needs a value that is not empty");
      (arg == "-o" ? output : arg == "--cache" ? cache : uid) = value;
    } else if (!arg.empty() && arg[0] == '-') {
      return BadCommandLine("unknown option " + arg);
    } else if (!url.empty()) {
      return BadCommandLine("one URL only; '" + arg + "' is a second one");
    } else {
      url = arg;
    }
  }
  if (url.empty()) return BadCommandLine("no URL given");
  std::string urlError;
  const std::optional<Target> target = ParseUrl(url, urlError);
  if (!target) return BadCommandLine("bad URL '" + url + "': " + urlError);
  if (output.empty())
    output = OutputNameFor(target->path);
  else if (IsFolder(output))
    output += (output.back() == '/' ? "" : "/") + OutputNameFor(target->path);
  if (cache.empty()) cache = DefaultCache();

  Library library;
  if (!LoadLibrary(library, false)) return 1;
  OutputFile file(output);
  transfer.fd = file.Create();
  if (transfer.fd < 0) return 1;
  if (!library.init(uid.c_str(), 0, cache.c_str(), 0)) {
    std::fprintf(stderr, "strumio: the library refused the user id or the cache directory\n");
    return 1;
  }
  const std::string header = RequestHeaderFor(*target);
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
  transfer.changed.wait_for(guard, kReportQueueWait, [] { return transfer.requestThreadEnded; });

  const int status = StatusOf(transfer.header);
  const std::optional<long long> expected = ContentLengthOf(transfer.header);
  std::string failure;
  if (transfer.header.empty() || !transfer.headerEnded)
    failure = DiagnoseNoHeader(*target);
  else if (status < 0)
    failure = target->host + ":" + target->port + " sent no valid response header (it began \"" +
              Printable(transfer.header) + "\")";
  else if (status < 200 || status > 299)
    failure = "the origin answered " + std::to_string(status);
  else if (transfer.writeError != 0)
    failure = "cannot write " + output + ": " + std::strerror(transfer.writeError);
  else if (transfer.dataAfterEnd)
    failure = "body bytes came after the end of the body";
  else if (expected && *expected != transfer.bodyBytes)
    failure = "incomplete body: " + std::to_string(transfer.bodyBytes) + " of " +
              std::to_string(*expected) + " bytes";
  else if (const int error = file.Commit(); error != 0)
    failure = "cannot save " + output + ": " + std::strerror(error);
  if (!failure.empty()) {
    file.Discard();
    std::fprintf(stderr, "strumio: %s; nothing saved to %s\n", failure.c_str(), output.c_str());
    return 1;
  }

  const double total = Seconds(transfer.end - transfer.start);
  char firstByte[64] = ", no body bytes";
  if (transfer.firstByte)
    std::snprintf(firstByte, sizeof firstByte, ", first body byte after %.3f s",
                  Seconds(*transfer.firstByte - transfer.start));
  std::printf("saved %s: %lld bytes, status %d, end of body after %.3f s%s, %.1f MiB/s\n",
              output.c_str(), transfer.bodyBytes, status, total, firstByte,
              total > 0 ? transfer.bodyBytes / total / (1 << 20) : 0.0);
  return 0;
}

}  // namespace strumio::tool
