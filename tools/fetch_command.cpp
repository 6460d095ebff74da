// `strumio fetch`: one request through the library as a proxy makes it, the body written
// to a file as the library delivers it.

#include "fetch_command.h"

#include <cctype>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "host_system.h"
#include "platform/net.h"
#include "platform/shared_library.h"
#include "platform/tls_stream.h"

#ifdef _WIN32
#define DEFAULT_CACHE_TEXT "%LOCALAPPDATA%\\strumio"
#else
#define DEFAULT_CACHE_TEXT "$XDG_CACHE_HOME/strumio, else\n               ~/.cache/strumio"
#endif

namespace strumio::tool {

using platform::StandardStream::kError;
using platform::StandardStream::kOutput;

bool LoadStrumio(Library& library, bool verbose) {
  std::string path = DefaultLibraryPath();
  if (const char* chosen = std::getenv("STRUMIO_LIBRARY"); chosen && *chosen) path = chosen;
  auto* loaded = new platform::SharedLibrary(platform::SharedLibrary::Open(path));
  if (!loaded->Loaded()) {
    Print(kError, "strumio: cannot load %s: %s\n", path.c_str(), loaded->Error().c_str());
    return false;
  }
  library.loaded = loaded;
  library.init = loaded->Find<strumio_init_fn>("Init");
  library.fetchData = loaded->Find<strumio_fetch_data_fn>("FetchData");
  library.startShareClient = loaded->Find<strumio_start_share_client_fn>("StartShareClient");
  library.stopShareClient = loaded->Find<strumio_stop_share_client_fn>("StopShareClient");
  if (!library.init || !library.fetchData || !library.startShareClient ||
      !library.stopShareClient) {
    Print(kError, "strumio: %s lacks an entry point\n", path.c_str());
    return false;
  }
  if (verbose) Print(kOutput, "loaded %s\n", path.c_str());
  return true;
}

const char* FetchUsage() {
  return "usage: strumio fetch URL [-o FILE] [--cache DIR] [--uid ID] [--peers-only]\n"
         "                          [--cacert FILE] [--unsafe-no-verify]\n"
         "\n"
         "Gets one video URL through the library, exactly as a proxy hands it a request,\n"
         "and saves the body. The fragments it downloads stay in the cache, and a complete\n"
         "download is published to the tracker (see the settings in 'strumio --help').\n"
         "\n"
         "  URL          http://HOST[:PORT]/PATH or https://HOST[:PORT]/PATH; PORT\n"
         "               defaults to 80 and 443\n"
         "  -o FILE      where the body is saved; an existing folder gets the default name\n"
         "               inside it. Default: the URL's last path segment, percent-decoded\n"
         "               ('/' and control bytes become '_'), in the current folder;\n"
         "               \"index.html\" when the path ends in '/', \"strumio.out\" when the\n"
         "               segment is \".\" or \"..\"\n"
         "  --cache DIR  the fragment cache. Default: " DEFAULT_CACHE_TEXT "\n"
         "  --uid ID     the user id sent with reports and publications. Default:\n"
         "               strumio-fetch\n"
         "  --peers-only from other users' share clients alone; the origin is not asked\n"
         "  --cacert FILE  trust the certificates in FILE (PEM) for an https:// origin\n"
         "               instead of the system's; SSL_CERT_FILE does the same\n"
         "  --unsafe-no-verify  UNSAFE: take any certificate from an https:// origin;\n"
         "               anyone on the way can then read and change what is fetched\n"
         "  -h, --help   this text\n"
         "\n"
         "The body is written to a hidden temporary file beside FILE and renamed to FILE\n"
         "only when it is complete: a failed or partial fetch leaves no file behind and an\n"
         "existing FILE untouched. Success prints one line with the figures on stdout, and\n"
         "one with the bytes that came from the origin and from peers.\n"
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
#ifdef _WIN32
  if (const char* local = std::getenv("LOCALAPPDATA"); local && *local)
    return std::string(local) + "\\strumio";
#endif
  const std::string base = XdgFolder("XDG_CACHE_HOME", "/.cache");
  std::error_code ignored;
  std::filesystem::create_directory(PathOf(base), ignored);
  return base + "/strumio";
}

namespace {

using Clock = std::chrono::steady_clock;

// How long a finished request's thread gets to queue its download report.
constexpr std::chrono::milliseconds kReportQueueWait{2000};
// The connect that names why no response header came.
constexpr int kProbeTimeoutMs = 2000;
#ifdef _WIN32
constexpr int kTimedOut = WSAETIMEDOUT;
#else
constexpr int kTimedOut = ETIMEDOUT;
#endif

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
  OutputFile* file = nullptr;
  std::string header;
  std::string sources;  // "origin=N direct=M relayed=K", after the body
  bool headerEnded = false;
  long long bodyBytes = 0;
  int emptyCalls = 0;
  bool ended = false;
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
ThreadEndWatch requestThread;

int32_t OnHeader(const char* bytes, int32_t count, int32_t) {
  std::lock_guard guard(transfer.lock);
  static constexpr std::string_view kSources = "X-Strumio-Sources: ";
  if (bytes && count > 0 && transfer.headerEnded &&
      std::string_view(bytes, static_cast<size_t>(count)).substr(0, kSources.size()) == kSources)
    transfer.sources.assign(bytes + kSources.size(), static_cast<size_t>(count) - kSources.size());
  else if (bytes && count > 0)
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
    requestThread.Arm();
    guard.unlock();
    transfer.changed.notify_all();
    return 0;
  }
  if (transfer.ended) transfer.dataAfterEnd = true;
  if (!transfer.firstByte) transfer.firstByte = Clock::now();
  OutputFile* const file = transfer.file;
  if (!file) return -1;  // the fetch is over
  guard.unlock();
  // Written outside the lock so the progress line never waits for the disk.
  int error = 0;
  if (!file->Write(bytes, static_cast<size_t>(count), error)) {
    guard.lock();
    transfer.writeError = error;
    return -1;  // the proxy no longer takes the request
  }
  guard.lock();
  transfer.bodyBytes += count;
  return 0;
}

struct Target {
  bool tls = false;
  std::string host;
  std::string port = "80";
  std::string hostField;  // as in the URL: with ":port" when it has one
  std::string path;       // "/" when the URL has none; without a "#fragment"
};

// The length of the URL's "http://" or "https://" in any case, 0 for another scheme.
size_t SchemeLength(const std::string& url, bool& tls) {
  for (const std::string_view scheme : {"http://", "https://"}) {
    if (url.size() < scheme.size()) continue;
    bool same = true;
    for (size_t i = 0; i < scheme.size() && same; ++i)
      same = std::tolower(static_cast<unsigned char>(url[i])) == scheme[i];
    if (!same) continue;
    tls = scheme.size() == 8;
    return scheme.size();
  }
  return 0;
}

// "http[s]://host[:port][/path]"; the reason in error otherwise.
std::optional<Target> ParseUrl(const std::string& url, std::string& error) {
  bool tls = false;
  const size_t schemeLength = SchemeLength(url, tls);
  if (schemeLength == 0) {
    error = "it must start with http:// or https://";
    return std::nullopt;
  }
  Target target;
  target.tls = tls;
  if (tls) target.port = "443";
  const std::string rest = url.substr(schemeLength);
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

std::string ResolveErrorText(int code) {
#ifdef _WIN32
  return platform::SocketErrorText(code);  // getaddrinfo's codes are Winsock's
#else
  return ::gai_strerror(code);
#endif
}

// Why a request ended without a response header: the library only tells that none came,
// so one short connect of our own names the cause.
std::string DiagnoseNoHeader(const Target& target, const platform::TlsOptions& tlsOptions) {
  const std::string where = target.host + ":" + target.port;
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  platform::InitSockets();
  if (const int rc = ::getaddrinfo(target.host.c_str(), target.port.c_str(), &hints, &found);
      rc != 0)
    return "cannot resolve " + target.host + ": " + ResolveErrorText(rc);
  std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> owner(found, &::freeaddrinfo);
  platform::Socket probe(platform::OpenSocket(AF_INET, SOCK_STREAM, 0, true));
  if (!probe) return "no response header arrived from " + where;
  int error = 0;
  if (::connect(probe.Get(), found->ai_addr, static_cast<socklen_t>(found->ai_addrlen)) != 0) {
    error = platform::LastSocketErrorCode();
    const platform::SocketError kind = platform::ClassifySocketError(error);
    if (kind == platform::SocketError::kInProgress || kind == platform::SocketError::kWouldBlock) {
      fd_set writable, failed;
      FD_ZERO(&writable);
      FD_ZERO(&failed);
      FD_SET(probe.Get(), &writable);
      FD_SET(probe.Get(), &failed);  // where Windows reports a refused connect
      timeval wait{kProbeTimeoutMs / 1000, (kProbeTimeoutMs % 1000) * 1000};
      const int ready = ::select(probe.Get() + 1, nullptr, &writable, &failed, &wait);
      socklen_t size = sizeof error;
      if (ready == 0)
        error = kTimedOut;
      else if (ready < 0 ||
               platform::GetSocketOption(probe.Get(), SOL_SOCKET, SO_ERROR, &error, &size) != 0)
        error = platform::LastSocketErrorCode();
    }
  }
  if (error == 0 && target.tls) {
    // The library's own handshake is not seen from here: the same one again names what
    // failed, the certificate above all.
    std::string tlsError;
    if (!platform::TlsStream::Connect(probe.Get(), target.host, target.port, tlsOptions,
                                      tlsError, kProbeTimeoutMs))
      return tlsError;
    return where + " accepts TLS connections but sent no valid response header";
  }
  if (error == 0) return where + " accepts connections but sent no valid response header";
  return "cannot connect to " + where + ": " + platform::SocketErrorText(error);
}

double Seconds(Clock::duration duration) {
  return std::chrono::duration<double>(duration).count();
}

void PrintProgress(long long bytes, Clock::duration elapsed) {
  const double seconds = Seconds(elapsed);
  const double rate = seconds > 0 ? bytes / seconds / (1 << 20) : 0;
  Print(kError, "\r%lld bytes  %.1f MiB/s  %.1f s   ", bytes, rate, seconds);
}

bool SetEnvironment(const char* name, const std::string& value) {
#ifdef _WIN32
  return ::_putenv_s(name, value.c_str()) == 0;
#else
  return ::setenv(name, value.c_str(), 1) == 0;
#endif
}

int BadCommandLine(const std::string& what) {
  Print(kError, "strumio fetch: %s\nTry 'strumio fetch --help'.\n", what.c_str());
  return 2;
}

bool IsFolder(const std::string& path) {
  std::error_code ignored;
  return std::filesystem::is_directory(PathOf(path), ignored);
}

}  // namespace

int FetchCommand(int argc, char** argv) {
  std::string url, output, cache, uid = "strumio-fetch", caFile;
  bool peersOnly = false, unsafeNoVerify = false;
  for (int i = 0; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--peers-only" || arg == "--unsafe-no-verify") {
      (arg == "--peers-only" ? peersOnly : unsafeNoVerify) = true;
      continue;
    }
    if (arg == "-h" || arg == "--help") {
      std::fputs(FetchUsage(), stdout);
      return 0;
    }
    if (arg == "-o" || arg == "--cache" || arg == "--uid" || arg == "--cacert") {
      if (i + 1 >= argc) return BadCommandLine(arg + " needs a value");
      const std::string value = argv[++i];
      if (value.empty()) return BadCommandLine(arg + " needs a value that is not empty");
      (arg == "-o" ? output : arg == "--cache" ? cache : arg == "--uid" ? uid : caFile) = value;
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
  if (target->tls && !platform::TlsAvailable()) {
    Print(kError, "strumio: cannot fetch %s: this build does not speak TLS to origins\n",
          url.c_str());
    return 1;
  }
  // The library reads the trusted certificates from the process's environment, as curl's
  // tools do.
  if (!caFile.empty() && !SetEnvironment("SSL_CERT_FILE", caFile)) {
    Print(kError, "strumio: cannot pass --cacert on\n");
    return 1;
  }
  platform::TlsOptions tlsOptions = platform::TlsOptionsFromEnvironment();
  tlsOptions.unsafeNoVerify = unsafeNoVerify;
  if (output.empty())
    output = OutputNameFor(target->path);
  else if (IsFolder(output))
    output += (output.back() == '/' ? "" : "/") + OutputNameFor(target->path);
  if (cache.empty()) cache = DefaultCache();

  Library library;
  if (!LoadStrumio(library, false)) return 1;
  OutputFile file(output);
  if (!file.Create()) return 1;
  transfer.file = &file;
  const std::optional<std::string> cacheText = LibraryPathText(cache);
  if (!cacheText) {
    Print(kError, "strumio: the system's code page cannot write the cache directory %s\n",
          cache.c_str());
    return 1;
  }
  if (!library.init(uid.c_str(), 0, cacheText->c_str(), 0)) {
    Print(kError, "strumio: the library refused the user id or the cache directory\n");
    return 1;
  }
  const std::string header = RequestHeaderFor(*target);
  transfer.start = Clock::now();
  const int32_t flags = STRUMIO_FETCH_SOURCE_COUNTS | (peersOnly ? STRUMIO_FETCH_PEERS_ONLY : 0) |
                        (unsafeNoVerify ? STRUMIO_FETCH_TLS_UNSAFE_NO_VERIFY : 0);
  const int32_t request =
      library.fetchData(header.c_str(), flags, url.c_str(), 0, OnHeader, OnData);
  if (request < 0) {
    Print(kError, "strumio: the library refused the request for %s\n", url.c_str());
    return 1;
  }

  const bool terminal = platform::IsTerminal(kError);
  std::unique_lock guard(transfer.lock);
  while (!transfer.ended) {
    transfer.changed.wait_for(guard, std::chrono::milliseconds(200));
    if (terminal && !transfer.ended)
      PrintProgress(transfer.bodyBytes, Clock::now() - transfer.start);
  }
  if (terminal) {
    PrintProgress(transfer.bodyBytes, transfer.end - transfer.start);
    Print(kError, "\n");
  }
  guard.unlock();
  requestThread.Wait(kReportQueueWait);
  guard.lock();
  transfer.file = nullptr;  // body bytes from now on are refused, not written

  const int status = StatusOf(transfer.header);
  const std::optional<long long> expected = ContentLengthOf(transfer.header);
  std::string failure;
  if (transfer.header.empty() || !transfer.headerEnded)
    failure = DiagnoseNoHeader(*target, tlsOptions);
  else if (status < 0)
    failure = target->host + ":" + target->port + " sent no valid response header (it began \"" +
              Printable(transfer.header) + "\")";
  else if (status < 200 || status > 299)
    failure = "the origin answered " + std::to_string(status);
  else if (transfer.writeError != 0)
    failure = "cannot write " + output + ": " + ErrorText(transfer.writeError);
  else if (transfer.dataAfterEnd)
    failure = "body bytes came after the end of the body";
  else if (expected && *expected != transfer.bodyBytes)
    failure = "incomplete body: " + std::to_string(transfer.bodyBytes) + " of " +
              std::to_string(*expected) + " bytes";
  else if (const int error = file.Commit(); error != 0)
    failure = "cannot save " + output + ": " + ErrorText(error);
  if (!failure.empty()) {
    file.Discard();
    Print(kError, "strumio: %s; nothing saved to %s\n", failure.c_str(), output.c_str());
    return 1;
  }

  const double total = Seconds(transfer.end - transfer.start);
  char firstByte[64] = ", no body bytes";
  if (transfer.firstByte)
    std::snprintf(firstByte, sizeof firstByte, ", first body byte after %.3f s",
                  Seconds(*transfer.firstByte - transfer.start));
  Print(kOutput, "saved %s: %lld bytes, status %d, end of body after %.3f s%s, %.1f MiB/s\n",
              output.c_str(), transfer.bodyBytes, status, total, firstByte,
              total > 0 ? transfer.bodyBytes / total / (1 << 20) : 0.0);
  long long origin = 0, direct = 0, relayed = 0;
  if (std::sscanf(transfer.sources.c_str(), "origin=%lld direct=%lld relayed=%lld", &origin,
                  &direct, &relayed) == 3)
    Print(kOutput, "from the origin %lld bytes, from peers %lld bytes (%lld direct, %lld relayed)\n",
                origin, direct + relayed, direct, relayed);
  return 0;
}

}  // namespace strumio::tool
