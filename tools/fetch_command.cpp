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
#include <ctime>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "fetch_text.h"
#include "host_system.h"
#include "platform/net.h"
#include "platform/settings.h"
#include "platform/shared_library.h"
#include "platform/tls_stream.h"

#ifdef _WIN32
// Joined into the help text as an adjacent string literal, so it must stay a literal. DefaultCache
// works out the real folder, and the two have to be changed together.
#define DEFAULT_CACHE_TEXT "%LOCALAPPDATA%\\strumio"
#else
#define DEFAULT_CACHE_TEXT "$XDG_CACHE_HOME/strumio, else\n               ~/.cache/strumio"
#endif

namespace strumio::tool {

using platform::StandardStream::kError;
using platform::StandardStream::kOutput;

bool LoadStrumio(Library& library, bool verbose) {
  std::string path = DefaultLibraryPath();
  // STRUMIO_LIBRARY wins over the default path; an empty value counts as unset.
  if (const char* chosen = std::getenv("STRUMIO_LIBRARY"); chosen && *chosen) path = chosen;
  auto* loaded = new platform::SharedLibrary(platform::SharedLibrary::Open(path));
  if (!loaded->Loaded()) {
    Print(kError, "strumio: cannot load %s: %s\n", path.c_str(), loaded->Error().c_str());
    return false;
  }
  // The object is handed on through library and not deleted here, because the function pointers
  // found below point into the loaded code.
  library.loaded = loaded;
  library.init = loaded->Find<strumio_init_fn>("Init");
  library.fetchData = loaded->Find<strumio_fetch_data_fn>("FetchData");
  library.startShareClient = loaded->Find<strumio_start_share_client_fn>("StartShareClient");
  library.stopShareClient = loaded->Find<strumio_stop_share_client_fn>("StopShareClient");
  // All four entry points are required, although a fetch itself calls only Init and FetchData.
  if (!library.init || !library.fetchData || !library.startShareClient ||
      !library.stopShareClient) {
    Print(kError, "strumio: %s lacks an entry point\n", path.c_str());
    return false;
  }
  if (verbose) Print(kOutput, "loaded %s\n", path.c_str());
  return true;
}

const char* FetchUsage() {
  return "usage: strumio fetch URL [-o FILE] [-c] [-q] [--cache DIR] [--uid ID] [--peers-only]\n"
         "                          [--cacert FILE] [--unsafe-no-verify]\n"
         "\n"
         "Gets one video URL through the library, exactly as a proxy hands it a request,\n"
         "and saves the body. The fragments it downloads stay in the cache, and a complete\n"
         "download is published to the tracker (see the settings in 'strumio --help').\n"
         "Redirects (301, 302, 303, 307, 308) are followed, five at most; the URL that\n"
         "answers is the one cached and published.\n"
         "\n"
         "  URL          http://HOST[:PORT]/PATH or https://HOST[:PORT]/PATH; PORT\n"
         "               defaults to 80 and 443\n"
         "  -o FILE      where the body is saved; an existing folder gets the default name\n"
         "               inside it; '-' is standard output. Default: the URL's last path\n"
         "               segment, percent-decoded ('/' and control bytes become '_'), in the\n"
         "               current folder; \"index.html\" when the path ends in '/',\n"
         "               \"strumio.out\" when the segment is \".\" or \"..\"\n"
         "  -c, --continue  go on from what an interrupted fetch kept in FILE.part: only\n"
         "               the missing bytes are asked for (a Range request)\n"
         "  -q, --quiet  no progress and no figures; errors are still told\n"
         "  --cache DIR  the fragment cache; its own folder is made when missing. Default:\n"
         "               " DEFAULT_CACHE_TEXT "\n"
         "  --uid ID     the user id sent with reports and publications. Default:\n"
         "               strumio-fetch\n"
         "  --peers-only from other users' share clients alone; the origin is not asked\n"
         "  --cacert FILE  trust the certificates in FILE (PEM) for an https:// origin\n"
         "               instead of the system's; SSL_CERT_FILE does the same\n"
         "  --unsafe-no-verify  UNSAFE: take any certificate from an https:// origin;\n"
         "               anyone on the way can then read and change what is fetched\n"
         "  -h, --help   this text\n"
         "\n"
         "The body is written to FILE.part beside FILE and renamed to FILE only when it is\n"
         "complete, so an existing FILE stays untouched until then. An interrupted or cut\n"
         "fetch keeps FILE.part (and says so) for -c; without -c a fetch starts over. '-',\n"
         "a FIFO, a device or a link is written in place, never replaced. On a terminal the\n"
         "progress shows the bytes, the total, the share and the time left. Success prints\n"
         "one line with the figures on stdout (stderr when the body goes to stdout), and\n"
         "one with the bytes that came from the origin and from peers.\n"
         "\n"
         "Exit status: 0 the whole body was saved; 1 the fetch failed (the reason on\n"
         "stderr: no connection, an answer other than 2xx, a short body, a write error);\n"
         "2 a bad command line.\n";
}

// An empty variable counts as unset. underHome is appended as it is and so must begin with a
// slash: HOME=/home/u with "/.cache" gives "/home/u/.cache".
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
  // FetchCommand makes only the last folder of the cache path, so the parent is made here for an
  // account that has none yet. An error can be ignored, because making the cache folder itself
  // then fails with a message.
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
  // In "HTTP/1.1 200 OK" the space is at 8 and the digits are read from 9 to 11. The size check
  // keeps these reads inside the string, and an empty header gives -1 as well.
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
  // Stops at the first line end or after 40 bytes. Other bytes that cannot be printed become '?',
  // so an origin's escape sequences do not reach the terminal.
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
  // Guards the fields below between the callbacks and FetchCommand. Only the write to the file
  // itself happens without it.
  std::mutex lock;
  std::condition_variable changed;
  // Set by FetchCommand for each request and nulled once the fetch is over, from when OnData
  // refuses bytes.
  OutputFile* file = nullptr;
  std::string header;
  std::string sources;  // "origin=N direct=M relayed=K", after the body
  bool headerEnded = false;
  long long bodyBytes = 0;  // written by this request
  int emptyCalls = 0;
  bool ended = false;
  bool dataAfterEnd = false;
  // 0 as long as no write or restart has failed; FetchCommand turns any other value into its
  // message.
  int writeError = 0;
  // Bytes FILE.part held before this request; an answer from the start drops them.
  uint64_t kept = 0;
  bool bodyChecked = false;  // the first body byte decided where the body goes
  bool bodyWritten = false;  // a 2xx body: written; any other is only counted away
  Clock::time_point start;
  std::optional<Clock::time_point> firstByte;
  Clock::time_point end;

  // Under lock: ready for the next request (a redirect's target).
  void Reset(uint64_t keptBytes) {
    // The file pointer is not touched here, and end keeps its old value until OnData sets it
    // together with ended.
    header.clear();
    sources.clear();
    headerEnded = ended = dataAfterEnd = bodyChecked = bodyWritten = false;
    bodyBytes = 0;
    emptyCalls = writeError = 0;
    kept = keptBytes;
    firstByte.reset();
    start = Clock::now();
  }
};
Transfer& transfer = *new Transfer;

// The end-of-body call comes from the request's own thread, which queues the download
// report right after it and then ends. Its end is therefore the moment the report is
// queued; from there the host library's exit drain delivers it.
ThreadEndWatch requestThread;

// Collects the header piece by piece until an empty call closes it. After that, a piece beginning
// with the sources name is stored without the name, so "X-Strumio-Sources: origin=10 direct=0
// relayed=0" leaves "origin=10 direct=0 relayed=0" for the final figures to scan.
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

// Takes body bytes, or an empty call that can mark the end. The first bytes of a body settle from
// the status whether it goes to the file, and that decision holds until the next Reset. A return
// of -1 refuses the bytes, 0 accepts them.
int32_t OnData(const char* bytes, int32_t count, int32_t) {
  std::unique_lock guard(transfer.lock);
  if (!bytes || count <= 0) {
    // Responses without a body get an empty call right after the header as well; the end
    // of the body is the last empty call.
    ++transfer.emptyCalls;
    // With status 200 the first empty call ends the request. With 204 the first one only follows
    // the header, and the second one ends it.
    if (transfer.emptyCalls < (WithoutBody(StatusOf(transfer.header)) ? 2 : 1)) return 0;
    transfer.ended = true;
    transfer.end = Clock::now();
    // Armed while the lock is held: FetchCommand needs the same lock to see ended, so it cannot
    // get to requestThread.Wait before the watch is armed.
    requestThread.Arm();
    // Released before the notify, so the woken thread does not run straight into a held lock.
    guard.unlock();
    transfer.changed.notify_all();
    return 0;
  }
  if (transfer.ended) transfer.dataAfterEnd = true;
  if (!transfer.firstByte) transfer.firstByte = Clock::now();
  // Copied under the lock, as the write further down runs without it.
  OutputFile* const file = transfer.file;
  if (!file) return -1;  // the fetch is over
  if (!transfer.bodyChecked) {
    transfer.bodyChecked = true;
    const int status = StatusOf(transfer.header);
    // A redirect's or an error's body is not the file.
    transfer.bodyWritten = status >= 200 && status <= 299;
    // A 206 would carry on after the kept bytes, but a 200 carries the whole body. With 1000 bytes
    // kept and a 200 of 5000 bytes, the file starts over and kept drops to 0, so the total comes
    // out as 5000 and not 6000.
    if (status == 200 && transfer.kept > 0) {
      // The origin answered a continuation from the start.
      int error = 0;
      if (!file->Restart(error)) {
        transfer.writeError = error;
        return -1;
      }
      transfer.kept = 0;
    }
  }
  // Accepted though not stored, so that the request runs on to its end-of-body call and
  // FetchCommand can judge the status.
  if (!transfer.bodyWritten) return 0;
  guard.unlock();
  // Written outside the lock so the progress line never waits for the disk.
  int error = 0;
  if (!file->Write(bytes, static_cast<size_t>(count), error)) {
    guard.lock();
    transfer.writeError = error;
    return -1;  // the proxy no longer takes the request
  }
  // Counted only after the write succeeded, so bodyBytes never includes bytes that failed to reach
  // the file.
  guard.lock();
  transfer.bodyBytes += count;
  return 0;
}

// A parsed URL in the two forms a fetch needs: host and port for connecting, hostField and path
// for the request text.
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
    // Checking for one to five digits first keeps atoi within range. "HOST:" fails here on its
    // empty port, while "99999" passes and is stopped by the limit of 65535.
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
  // A fragment is for the client alone and is not sent in a request.
  path = path.substr(0, path.find('#'));
  target.path = path.empty() || path[0] != '/' ? "/" + path : path;
  return target;
}

// from: the first byte wanted, 0 for the whole body.
std::string RequestHeaderFor(const Target& target, uint64_t from) {
  // from is also the number of bytes already held: with 1000 of them, bytes 0 to 999 are there and
  // "Range: bytes=1000-" asks for the rest. At 0 the line is left out, which makes it a plain
  // request for the whole body.
  return "GET " + target.path + " HTTP/1.1\r\nHost: " + target.hostField +
         "\r\nUser-Agent: strumio-fetch\r\nAccept: */*\r\n" +
         (from > 0 ? "Range: bytes=" + std::to_string(from) + "-\r\n" : std::string()) +
         "Connection: close\r\n\r\n";
}

bool IsRedirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// Redirects followed at most, as wget does.
constexpr int kMaxRedirects = 5;

// -1 marks a character that is no hex digit; OutputNameFor relies on it to tell real escapes from
// a stray '%'.
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The name a fetch without -o saves to, from the URL's path (query included).
std::string OutputNameFor(const std::string& path) {
  const std::string plain = path.substr(0, path.find('?'));
  // Without a slash rfind gives npos, and npos + 1 wraps to 0, which takes the whole text.
  const std::string segment = plain.substr(plain.rfind('/') + 1);
  if (segment.empty()) return "index.html";
  std::string name;
  for (size_t i = 0; i < segment.size(); ++i) {
    char c = segment[i];
    // "a%20b%2Fc" becomes "a b_c". A '%' without two hex digits after it stays as it is, so "100%"
    // keeps its name; the bound on i makes sure both digits exist.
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
  // Tested after decoding, so "%2e%2e" is caught as well as "..".
  if (name == "." || name == "..") return "strumio.out";
  return name;
}


std::optional<long long> ContentLengthOf(const std::string& header) {
  std::string lower = header;
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  // The leading line feed ties the name to the start of a line, so "X-Content-Length:" does not
  // match. Lowering keeps every byte in its place, which lets the position found in lower be used
  // on header.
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

}  // namespace

// Tries one TCP connect over IPv4 and returns an empty string on success, otherwise a reason fit
// for a message. A caller that passes connected takes over the open socket; with nullptr only the
// answer counts. The two-second limit covers the connect alone, so resolving the name can take
// longer.
std::string ConnectProblem(const std::string& host, const std::string& port,
                           platform::Socket* connected) {
  const std::string where = host + ":" + port;
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  platform::InitSockets();
  if (const int rc = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &found); rc != 0)
    return "cannot resolve " + host + ": " + ResolveErrorText(rc);
  // Frees the address list on every return below. Only its first address is tried.
  std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> owner(found, &::freeaddrinfo);
  platform::Socket probe(platform::OpenSocket(AF_INET, SOCK_STREAM, 0, true));
  if (!probe) return "cannot open a socket to reach " + where;
  int error = 0;
  if (::connect(probe.Get(), found->ai_addr, static_cast<socklen_t>(found->ai_addrlen)) != 0) {
    error = platform::LastSocketErrorCode();
    const platform::SocketError kind = platform::ClassifySocketError(error);
    // The connect may still be under way when the call returns. The socket becomes writable when
    // it has finished, well or badly, so SO_ERROR has to be read afterwards to tell which.
    if (kind == platform::SocketError::kInProgress || kind == platform::SocketError::kWouldBlock) {
      fd_set writable, failed;
      FD_ZERO(&writable);
      FD_ZERO(&failed);
      FD_SET(probe.Get(), &writable);
      FD_SET(probe.Get(), &failed);  // where Windows reports a refused connect
      timeval wait{kProbeTimeoutMs / 1000, (kProbeTimeoutMs % 1000) * 1000};
      const int ready = ::select(probe.Get() + 1, nullptr, &writable, &failed, &wait);
      // error still holds the in-progress code here. A timeout or a failed call replaces it below,
      // and otherwise SO_ERROR does, with 0 for a connection that stands.
      socklen_t size = sizeof error;
      if (ready == 0)
        error = kTimedOut;
      else if (ready < 0 ||
               platform::GetSocketOption(probe.Get(), SOL_SOCKET, SO_ERROR, &error, &size) != 0)
        error = platform::LastSocketErrorCode();
    }
  }
  if (error != 0) return "cannot connect to " + where + ": " + platform::SocketErrorText(error);
  if (connected) *connected = std::move(probe);
  return {};
}

// Creates and removes a real file, since permission bits alone do not show a read-only or full
// file system. An empty result means the folder takes files.
std::string WriteProblem(const std::string& directory) {
  const std::filesystem::path probe =
      PathOf(directory) / (".strumio-write-check-" + std::to_string(std::time(nullptr)));
  std::ofstream out(probe);
  if (!out) return std::strerror(errno);
  out.close();
  std::error_code ignored;
  std::filesystem::remove(probe, ignored);
  return {};
}

std::string TrackerProblem() {
  const std::string host = platform::TextSettingOr("trackerHost", "127.0.0.1:8060");
  // "HOST:9000" splits into the name and port 9000; a setting without a colon is tried on port 80.
  const size_t colon = host.rfind(':');
  const std::string name = colon == std::string::npos ? host : host.substr(0, colon);
  const std::string port = colon == std::string::npos ? "80" : host.substr(colon + 1);
  const std::string problem = ConnectProblem(name, port, nullptr);
  if (problem.empty()) return {};
  return "the tracker (trackerHost " + host + ") cannot be reached: " + problem +
         "; other users find no fragments of this cache until it can";
}

namespace {

// Why a request ended without a response header: the library only tells that none came,
// so one short connect of our own names the cause.
std::string DiagnoseNoHeader(const Target& target, const platform::TlsOptions& tlsOptions) {
  const std::string where = target.host + ":" + target.port;
  platform::Socket probe;
  // This is a second connection, so it tells the state of the origin now. If it succeeds, the
  // texts below say only that the origin can be reached but sent no usable header.
  if (std::string problem = ConnectProblem(target.host, target.port, &probe); !problem.empty())
    return problem;
  if (target.tls) {
    // The library's own handshake is not seen from here: the same one again names what
    // failed, the certificate above all.
    std::string tlsError;
    // The options carry the same certificates and the same --unsafe-no-verify choice as the
    // request, so with verification off a bad certificate is not blamed.
    if (!platform::TlsStream::Connect(probe.Get(), target.host, target.port, tlsOptions,
                                      tlsError, kProbeTimeoutMs))
      return tlsError;
    return where + " accepts TLS connections but sent no valid response header";
  }
  return where + " accepts connections but sent no valid response header";
}

double Seconds(Clock::duration duration) {
  return std::chrono::duration<double>(duration).count();
}

// Under transfer.lock: the line for what came so far.
void PrintProgress(Clock::duration elapsed) {
  // The total is known only for a 2xx answer with a usable Content-Length. For a continuation that
  // length covers just the missing part: 1000 bytes kept and a length of 4000 make 5000.
  const int status = StatusOf(transfer.header);
  std::optional<uint64_t> total;
  if (const std::optional<long long> length = ContentLengthOf(transfer.header);
      length && *length >= 0 && status >= 200 && status <= 299)
    total = transfer.kept + static_cast<uint64_t>(*length);
  const uint64_t bytes = transfer.kept + static_cast<uint64_t>(transfer.bodyBytes);
  // The carriage return draws over the previous line, and the trailing spaces cover what is left
  // of a slightly longer one.
  Print(kError, "\r%s   ", ProgressText(bytes, total, Seconds(elapsed), transfer.kept).c_str());
}

bool SetEnvironment(const char* name, const std::string& value) {
#ifdef _WIN32
  return ::_putenv_s(name, value.c_str()) == 0;
#else
  // The 1 replaces a value that is already set, so --cacert wins over an inherited SSL_CERT_FILE.
  return ::setenv(name, value.c_str(), 1) == 0;
#endif
}

// Returns the exit status for a bad command line, so callers can report and leave in one
// statement.
int BadCommandLine(const std::string& what) {
  Print(kError, "strumio fetch: %s\nTry 'strumio fetch --help'.\n", what.c_str());
  return 2;
}

bool IsFolder(const std::string& path) {
  // A path that cannot be examined counts as no folder.
  std::error_code ignored;
  return std::filesystem::is_directory(PathOf(path), ignored);
}

}  // namespace

// Parses and checks everything that can fail locally, then loads the library, opens the output and
// sends requests until an answer is not a redirect. The last answer is judged once, and only a
// faultless one is committed to its final name. argv starts with the first argument after the
// command's name, as the loop from 0 shows.
int FetchCommand(int argc, char** argv) {
  std::string url, output, cache, uid = "strumio-fetch", caFile;
  bool peersOnly = false, unsafeNoVerify = false, quiet = false, resume = false;
  for (int i = 0; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--peers-only" || arg == "--unsafe-no-verify" || arg == "-q" || arg == "--quiet" ||
        arg == "-c" || arg == "--continue") {
      (arg == "--peers-only"         ? peersOnly
       : arg == "--unsafe-no-verify" ? unsafeNoVerify
       : arg == "-c" || arg == "--continue" ? resume
                                            : quiet) = true;
      continue;
    }
    if (arg == "-h" || arg == "--help") {
      std::fputs(FetchUsage(), stdout);
      return 0;
    }
    if (arg == "-o" || arg == "--cache" || arg == "--uid" || arg == "--cacert") {
      if (i + 1 >= argc) return BadCommandLine(arg + " needs a value");
      // Taken without looking at its first character, which is what lets "-o -" name standard
      // output.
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
  std::optional<Target> target = ParseUrl(url, urlError);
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
  // Read after SSL_CERT_FILE is set above, so that DiagnoseNoHeader checks against the
  // certificates given with --cacert.
  platform::TlsOptions tlsOptions = platform::TlsOptionsFromEnvironment();
  tlsOptions.unsafeNoVerify = unsafeNoVerify;
  // The name comes from the URL as typed. A later redirect changes what is fetched but not where
  // it is saved.
  if (output.empty())
    output = OutputNameFor(target->path);
  else if (output != "-" && IsFolder(output))
    output += (output.back() == '/' ? "" : "/") + OutputNameFor(target->path);
  if (cache.empty()) cache = DefaultCache();
  // A cache that cannot be had would take nothing and share nothing, silently. Its own
  // folder is made, as the library would; a missing parent is a mistyped path.
  if (std::error_code error; !IsFolder(cache)) {
    if (std::filesystem::exists(PathOf(cache), error))
      return BadCommandLine("--cache " + cache + ": not a folder");
    // create_directory makes one level only, which is how a missing parent turns into an error
    // here.
    if (!std::filesystem::create_directory(PathOf(cache), error))
      return BadCommandLine("--cache " + cache + ": cannot make the folder: " + error.message());
  }
  if (const std::string problem = WriteProblem(cache); !problem.empty()) {
    Print(kError, "strumio: cannot write in the cache %s: %s\n", cache.c_str(), problem.c_str());
    return 1;
  }

  Library library;
  if (!LoadStrumio(library, false)) return 1;
  OutputFile file(output);
  uint64_t kept = 0;
  // This has to come before the first request: kept goes into the Range line, and OnData needs the
  // file as soon as bytes arrive.
  if (!file.Create(resume, &kept)) return 1;
  // The figures never mix with a body on standard output.
  const platform::StandardStream figures = file.ToStandardOutput() ? kError : kOutput;
  const std::string shownName = output == "-" ? std::string("standard output") : output;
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
  const int32_t flags = STRUMIO_FETCH_SOURCE_COUNTS | (peersOnly ? STRUMIO_FETCH_PEERS_ONLY : 0) |
                        (unsafeNoVerify ? STRUMIO_FETCH_TLS_UNSAFE_NO_VERIFY : 0);
  const bool terminal = platform::IsTerminal(kError) && !quiet;
  const Clock::time_point began = Clock::now();
  std::string current = url, failure;
  // The lock is held at the top of each round and at each break, so Reset and the code after the
  // loop can rely on it.
  std::unique_lock guard(transfer.lock);
  for (int redirects = 0;; ++redirects) {
    transfer.Reset(kept);
    transfer.file = &file;
    const std::string header = RequestHeaderFor(*target, kept);
    // The callbacks take this lock on the library's threads and would be stuck if it were still
    // held during the request.
    guard.unlock();
    // Has to happen before the request starts, because OnData can arm the watch at any time after
    // that.
    requestThread.Reset();
    const int32_t request =
        library.fetchData(header.c_str(), flags, current.c_str(), 0, OnHeader, OnData);
    if (request < 0) {
      Print(kError, "strumio: the library refused the request for %s\n", current.c_str());
      file.KeepOrDiscard();
      return 1;
    }
    guard.lock();
    while (!transfer.ended) {
      // The 200 ms set the pace of the progress line. Since ended is tested again after each
      // wake-up, a spurious or missed one does no harm.
      transfer.changed.wait_for(guard, std::chrono::milliseconds(200));
      if (terminal && !transfer.ended) PrintProgress(Clock::now() - transfer.start);
    }
    const int status = StatusOf(transfer.header);
    if (!IsRedirect(status)) break;
    // Location may be relative, so it is resolved against the URL that answered, not the one
    // typed. A Location that cannot be resolved is treated like a missing one.
    const std::optional<std::string> location = HeaderValue(transfer.header, "Location");
    const std::optional<std::string> next =
        location ? ResolveLocation(current, *location) : std::nullopt;
    if (!next) {
      failure = "the origin answered " + std::to_string(status) + " without a Location to follow";
      break;
    }
    // redirects counts those already followed. The sixth request may still be sent, but if it
    // answers with a redirect too, the fetch ends here.
    if (redirects == kMaxRedirects) {
      failure = "more than " + std::to_string(kMaxRedirects) + " redirects";
      break;
    }
    std::optional<Target> nextTarget = ParseUrl(*next, urlError);
    if (!nextTarget) {
      failure = "the origin redirected to '" + *next + "': " + urlError;
      break;
    }
    // kept stays as it was, so the next request asks for the same range. That is right because a
    // redirect's body never reaches the file.
    target = std::move(nextTarget);
    current = *next;
  }
  if (terminal) {
    PrintProgress(transfer.end - transfer.start);
    Print(kError, "\n");
  }
  // Released while waiting, as the request's thread may still need it in a callback. The wait
  // gives the download report time to be queued before the process can exit.
  guard.unlock();
  requestThread.Wait(kReportQueueWait);
  guard.lock();
  transfer.file = nullptr;  // body bytes from now on are refused, not written

  const int status = StatusOf(transfer.header);
  const std::optional<long long> length = ContentLengthOf(transfer.header);
  std::optional<ContentRange> range;
  if (const std::optional<std::string> value = HeaderValue(transfer.header, "Content-Range"))
    range = ParseContentRange(*value);
  const uint64_t total = transfer.kept + static_cast<uint64_t>(transfer.bodyBytes);
  // A continuation the origin has nothing for: FILE.part is the whole body already.
  const bool alreadyWhole = status == 416 && kept > 0 && range && !range->first && range->total &&
                            *range->total == kept;
  // The first matching reason is the one told, so the order matters: a missing header comes before
  // a bad status, and a write error before the short length it causes. The two empty branches keep
  // an earlier failure and let an already complete FILE.part pass.
  if (!failure.empty()) {
  } else if (transfer.header.empty() || !transfer.headerEnded) {
    failure = DiagnoseNoHeader(*target, tlsOptions);
  } else if (status < 0) {
    failure = target->host + ":" + target->port + " sent no valid response header (it began \"" +
              Printable(transfer.header) + "\")";
  } else if (alreadyWhole) {
  } else if (status < 200 || status > 299) {
    failure = "the origin answered " + std::to_string(status);
  } else if (transfer.writeError != 0) {
    failure = "cannot write " + shownName + ": " + ErrorText(transfer.writeError);
  } else if (transfer.dataAfterEnd) {
    failure = "body bytes came after the end of the body";
  } else if (status == 206 && (!range || range->first.value_or(UINT64_MAX) != transfer.kept)) {
    // With 1000 bytes kept the part has to start at byte 1000, or the file would get a gap or an
    // overlap. UINT64_MAX stands in for a missing first byte, so that it matches no real offset.
    failure = "the origin answered the continuation at byte " + std::to_string(transfer.kept) +
              " with another part";
  } else if (length && static_cast<uint64_t>(*length) != static_cast<uint64_t>(transfer.bodyBytes)) {
    // Content-Length counts this answer alone. With 1000 bytes kept, a length of 4000 and 2000
    // written, the message says 3000 of 5000. An answer without the field cannot be checked this
    // way.
    failure = "incomplete body: " + std::to_string(total) + " of " +
              std::to_string(transfer.kept + static_cast<uint64_t>(*length)) + " bytes";
  }
  if (failure.empty()) {
    // A failed commit becomes an ordinary failure, so it goes through the same clean-up and
    // message as the others.
    if (const int error = file.Commit(); error != 0)
      failure = "cannot save " + shownName + ": " + ErrorText(error);
  }
  if (!failure.empty()) {
    // The result tells whether a FILE.part remains, and so whether the message may offer -c.
    const bool keptPart = file.KeepOrDiscard();
    if (keptPart)
      Print(kError, "strumio: %s; what came is kept in %s ('strumio fetch -c' continues it)\n",
            failure.c_str(), file.PartPath().c_str());
    else if (file.Direct())
      Print(kError, "strumio: %s\n", failure.c_str());
    else
      Print(kError, "strumio: %s; nothing saved to %s\n", failure.c_str(), output.c_str());
    return 1;
  }
  if (quiet) return 0;

  // Measured from before the first request, redirects included. The time to the first body byte
  // below starts with the last request instead.
  const double seconds = Seconds(transfer.end - began);
  char firstByte[64] = ", no body bytes";
  if (transfer.firstByte)
    std::snprintf(firstByte, sizeof firstByte, ", first body byte after %.3f s",
                  Seconds(*transfer.firstByte - transfer.start));
  char continued[64] = "";
  if (transfer.kept > 0)
    std::snprintf(continued, sizeof continued, " (%llu of them kept from before)",
                  static_cast<unsigned long long>(transfer.kept));
  // The byte count includes what was kept from before, but the speed uses only the bytes of this
  // run: 10485760 of them in 2 s are 5.0 MiB/s. The test on seconds avoids a division by zero.
  Print(figures, "saved %s: %llu bytes%s, status %d, end of body after %.3f s%s, %.1f MiB/s\n",
        shownName.c_str(), static_cast<unsigned long long>(total), continued, status, seconds,
        firstByte, seconds > 0 ? transfer.bodyBytes / seconds / (1 << 20) : 0.0);
  if (current != url) Print(figures, "from %s\n", current.c_str());
  long long origin = 0, direct = 0, relayed = 0, cached = 0;
  // Three matched fields are enough, and cached then stays 0. An empty text matches none, so the
  // line is left out.
  if (std::sscanf(transfer.sources.c_str(), "origin=%lld direct=%lld relayed=%lld cache=%lld",
                  &origin, &direct, &relayed, &cached) >= 3) {
    // The parts add up to the body; where the origin's and the peers' parts met, some
    // bytes came from both.
    const long long twice = origin + direct + relayed + cached - transfer.bodyBytes;
    // For a body of 1000 bytes with 600 from the origin and 450 direct, 50 were fetched twice. The
    // temporary string behind c_str() lives until this whole call has returned, so Print can still
    // read it.
    Print(figures,
          "from the origin %lld bytes, from peers %lld bytes (%lld direct, %lld relayed), from "
          "the local cache %lld bytes%s\n",
          origin, direct + relayed, direct, relayed, cached,
          twice > 0 ? ("; " + std::to_string(twice) + " of them fetched twice where the parts met")
                          .c_str()
                    : "");
  }
  return 0;
}

}  // namespace strumio::tool
