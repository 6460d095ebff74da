// The forward proxy's network side: one coroutine per browser connection on a single
// io_context thread. Requests are parsed and relayed with Beast; video requests are handed
// to the library and its callbacks' bytes written to the browser as they come.

#include "proxy_server.h"

#ifndef _WIN32
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

#include <cerrno>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_prefix.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <exception>
#include <limits>
#include <map>
#include <optional>
#include <thread>

#include "platform/settings.h"
#include "proxy_intercept.h"

namespace strumio::tool {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using boost::system::error_code;

namespace {

// From the moment the proxy waits for a request (the first on a connection or the next
// one after an answer) to the end of its header.
constexpr auto kHeaderTimeout = std::chrono::seconds(10);
constexpr auto kConnectTimeout = std::chrono::seconds(10);
constexpr auto kTransferTimeout = std::chrono::seconds(60);
constexpr size_t kRelayChunk = 64 * 1024;
constexpr size_t kPipeSize = 1024 * 1024;
// A tunnel holds a buffer each way for as long as it is open, often idle.
constexpr size_t kTunnelChunk = 64 * 1024;

// Makes a co_await put its failure into `error` instead of throwing. Each caller has to look at
// `error` before the next await overwrites it.
auto Await(error_code& error) { return asio::redirect_error(asio::use_awaitable, error); }

// "http://host[:port]/path" taken apart; the target in origin form for the upstream.
struct Target {
  // Stored without the brackets of an IPv6 literal, as the resolver wants it.
  std::string host;
  std::string port = "80";
  std::string originTarget = "/";
};

// host[:port], with "[v6]" hosts; defaultPort when no port is given.
bool SplitAuthority(std::string_view authority, std::string_view defaultPort, Target& target) {
  // "[::1]:8080" gives host "::1" and port "8080"; "example.com" with default "80" gives port
  // "80". An empty defaultPort makes the port mandatory, which Tunnel relies on. Target is written
  // only once everything has passed, so a false return leaves it as it was.
  std::string_view host = authority, port = defaultPort;
  if (!authority.empty() && authority.front() == '[') {
    const size_t close = authority.find(']');
    if (close == std::string_view::npos) return false;
    host = authority.substr(1, close - 1);
    const std::string_view rest = authority.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') return false;
      port = rest.substr(1);
    }
  } else if (const size_t colon = authority.rfind(':'); colon != std::string_view::npos) {
    host = authority.substr(0, colon);
    port = authority.substr(colon + 1);
  }
  // At most five characters, checked to be digits below, keep std::stoi in range: the largest
  // value it can meet is 99999, which the limit of 65535 then rejects.
  if (host.empty() || port.empty() || port.size() > 5) return false;
  for (char c : port)
    if (c < '0' || c > '9') return false;
  if (std::stoi(std::string(port)) > 65535) return false;
  target.host = host;
  target.port = port;
  return true;
}

std::optional<Target> ParseHttpUrl(std::string_view url) {
  constexpr std::string_view kScheme = "http://";
  if (url.size() < kScheme.size()) return std::nullopt;
  for (size_t i = 0; i < kScheme.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(url[i])) != kScheme[i]) return std::nullopt;
  std::string_view rest = url.substr(kScheme.size());
  const size_t slash = rest.find_first_of("/?#");
  Target target;
  if (!SplitAuthority(rest.substr(0, slash), "80", target)) return std::nullopt;
  if (slash != std::string_view::npos) {
    std::string path(rest.substr(slash));
    path = path.substr(0, path.find('#'));
    if (path.front() != '/') path.insert(0, "/");
    target.originTarget = path;
  }
  return target;
}

bool IsLoopback(const asio::ip::address& address) {
  if (address.is_v4()) return (address.to_v4().to_uint() >> 24) == 127;
  const asio::ip::address_v6 v6 = address.to_v6();
  if (v6.is_v4_mapped())
    return (asio::ip::make_address_v4(asio::ip::v4_mapped, v6).to_uint() >> 24) == 127;
  return v6.is_loopback();
}

// Content-Length is taken from text, and "Connection: close" is a promise to the browser: every
// caller ends the connection after sending this.
std::string ErrorResponse(int status, std::string_view reason, std::string_view text) {
  return "HTTP/1.1 " + std::to_string(status) + " " + std::string(reason) +
         "\r\nContent-Type: text/plain\r\nContent-Length: " + std::to_string(text.size()) +
         "\r\nConnection: close\r\n\r\n" + std::string(text);
}

template <class Fields>
void EraseHopByHop(Fields& fields) {
  // The names are copied and erased only after the loop, because erasing a field during the walk
  // would invalidate the iterator and the token's view into its value. With "Connection: close,
  // X-Foo" the field X-Foo goes as well.
  std::vector<std::string> named;
  for (const auto& field : fields) {
    const std::string_view name = field.name_string();
    if (beast::iequals(name, "connection") || beast::iequals(name, "proxy-connection"))
      for (const auto& token : http::token_list{field.value()}) named.emplace_back(token);
  }
  for (const std::string& name : named) fields.erase(name);
  // Transfer-Encoding is not in this list: Pump's serializer reads it from the message to decide
  // whether to write the body in chunks.
  for (const char* name : {"Connection", "Proxy-Connection", "Keep-Alive", "Proxy-Authorization",
                           "Proxy-Authenticate", "TE", "Trailer", "Upgrade", "Expect"})
    fields.erase(name);
}

}  // namespace

struct ProxyServer::Shared : std::enable_shared_from_this<ProxyServer::Shared> {
  Shared(asio::io_context& io, ProxyOptions options, const Library& library, ProxyStats& stats)
      : io(io),
        options(std::move(options)),
        library(library),
        stats(stats),
        matcher(this->options.videoPatterns),
        acceptor(io),
        slotFreed(io) {}

  asio::io_context& io;
  const ProxyOptions options;
  const Library& library;
  ProxyStats& stats;
  const VideoMatcher matcher;
  tcp::acceptor acceptor;
  asio::steady_timer slotFreed;
  size_t active = 0;
  // The lengths of the videos the library answered lately, for a seek whose range names
  // the last byte. Bounded: a flood of URLs costs at most kKnownVideos entries.
  static constexpr size_t kKnownVideos = 256;
  std::map<std::string, uint64_t> videoLengths;
  void NoteVideoLength(const std::string& url, uint64_t length) {
    if (videoLengths.size() >= kKnownVideos && !videoLengths.count(url))
      videoLengths.erase(videoLengths.begin());
    videoLengths[url] = length;
  }

  // Connections waiting for a request header, by the moment they began to wait: at the
  // bound, the one that waited longest (idle, or sending its header slowest) makes room.
  struct Waiting {
    Clock::time_point since;
    beast::tcp_stream* stream;
  };
  std::map<uint64_t, Waiting> waiting;
  uint64_t nextWaiting = 0;
  // A connection that just opened, or whose header bytes came but are not read yet, is a
  // browser about to ask: not one to close.
  static constexpr auto kWaitingGrace = std::chrono::milliseconds(20);
  enum class Room { kClosedOne, kSoon, kAllBusy };
  // Closes the longest-waiting connection that may be closed.
  Room CloseLongestWaiting() {
    const Clock::time_point now = Clock::now();
    auto oldest = waiting.end();
    bool young = false;
    for (auto it = waiting.begin(); it != waiting.end(); ++it) {
      error_code failed;
      const size_t pending = it->second.stream->socket().available(failed);
      if (now - it->second.since < kWaitingGrace || (!failed && pending > 0)) {
        young = true;
        continue;
      }
      if (oldest == waiting.end() || it->second.since < oldest->second.since) oldest = it;
    }
    if (oldest == waiting.end()) return young ? Room::kSoon : Room::kAllBusy;
    error_code ignored;
    oldest->second.stream->socket().close(ignored);  // its read ends, and with it the connection
    waiting.erase(oldest);
    return Room::kClosedOne;
  }

  // Held by everything that serves one browser connection; frees its slot at the end.
  struct Slot {
    // Keeps Shared alive for as long as the connection runs. A Slot is passed around by shared_ptr
    // and not copied, so the counts go up once and down once for each connection.
    std::shared_ptr<Shared> shared;
    explicit Slot(std::shared_ptr<Shared> owner) : shared(std::move(owner)) {
      ++shared->active;
      ++shared->stats.connections;
    }
    ~Slot() {
      --shared->active;
      --shared->stats.connections;
      // Accept may be waiting at the connection limit; this lets it go on at once instead of at
      // its next timeout.
      shared->slotFreed.cancel();
    }
  };

  using Record = ProxyRecord;
  void Log(const Record& record) const {
    if (options.requestLog) options.requestLog(LogLine(record));
  }

  asio::awaitable<void> Accept();
  asio::awaitable<void> Serve(tcp::socket socket, std::shared_ptr<Slot> slot);
  // Serves one request whose header was read; true when the connection may carry another.
  asio::awaitable<bool> Handle(beast::tcp_stream& client, beast::flat_buffer& buffer,
                               http::request_parser<http::buffer_body>& parser,
                               std::shared_ptr<Slot> slot);
  // Resolves and, unless only looking, connects; on failure the browser's answer text.
  asio::awaitable<std::optional<std::string>> Reach(const Target& target,
                                                    beast::tcp_stream* upstream);
  asio::awaitable<bool> Forward(beast::tcp_stream& client, beast::flat_buffer& buffer,
                                http::request_parser<http::buffer_body>& parser,
                                const Target& target, Record& record);
  // True when the connection may carry the browser's next request. Client is the
  // browser's plain connection or the TLS one of an intercepted tunnel.
  template <class Stream>
  asio::awaitable<bool> FromLibrary(Stream& client, std::shared_ptr<LibraryRelay> relay,
                                    bool fromStartRange, bool keepAlive, Record& record);
  asio::awaitable<void> Tunnel(beast::tcp_stream& client, beast::flat_buffer& buffer,
                               const std::string& authority, std::shared_ptr<Slot> slot,
                               Record& record);
};

namespace {

template <class Stream>
asio::awaitable<bool> WriteText(Stream& stream, const std::string& text) {
  error_code error;
  beast::get_lowest_layer(stream).expires_after(kTransferTimeout);
  co_await asio::async_write(stream, asio::buffer(text), Await(error));
  co_return !error;
}

// A chunked body: relayed through the parser, which takes the chunk framing apart.
template <bool isRequest>
asio::awaitable<bool> PumpParsed(beast::tcp_stream& in, beast::flat_buffer& inBuffer,
                                 http::parser<isRequest, http::buffer_body>& parser,
                                 beast::tcp_stream& out, std::atomic<uint64_t>* counter,
                                 uint64_t* total) {
  http::serializer<isRequest, http::buffer_body> serializer{parser.get()};
  std::vector<char> data(kRelayChunk);
  auto& body = parser.get().body();
  error_code error;
  do {
    if (!parser.is_done()) {
      body.data = data.data();
      body.size = data.size();
      in.expires_after(kTransferTimeout);
      co_await http::async_read_some(in, inBuffer, parser, Await(error));
      if (error == http::error::need_buffer) error = {};
      if (error) co_return false;
      body.size = data.size() - body.size;
      // No data, not an empty one: the serializer would end the chunked body at an
      // empty piece.
      body.data = body.size > 0 ? data.data() : nullptr;
      body.more = !parser.is_done();
      if (counter) *counter += body.size;
      if (total) *total += body.size;
      // Only framing came: nothing to write yet.
      if (body.size == 0 && body.more && serializer.is_header_done()) continue;
    } else {
      body.data = nullptr;
      body.size = 0;
      body.more = false;
    }
    out.expires_after(kTransferTimeout);
    co_await http::async_write(out, serializer, Await(error));
    if (error == http::error::need_buffer) error = {};
    if (error) co_return false;
  } while (!parser.is_done() || !serializer.is_done());
  co_return true;
}

#ifndef _WIN32
// Splicing is Linux's; elsewhere a body goes through the parser's buffer like a chunked one.

// Waits until socket is ready for type, at most kTransferTimeout. The time-out runs on the
// waiting coroutine's own executor, so it never races the wait.
asio::awaitable<bool> WaitReady(tcp::socket& socket, tcp::socket::wait_type type) {
  asio::steady_timer timer(co_await asio::this_coro::executor, kTransferTimeout);
  timer.async_wait([&socket](const error_code& expired) {
    if (expired) return;  // cancelled: the wait ended first
    error_code ignored;
    socket.cancel(ignored);
  });
  error_code error;
  co_await socket.async_wait(type, Await(error));
  timer.cancel();
  co_return !error;
}

// The two ends of a pipe that body bytes cross on their way between two sockets.
struct RelayPipe {
  int read = -1, write = -1;
  size_t room = 0;
  RelayPipe() {
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC | O_NONBLOCK) != 0) return;
    read = ends[0];
    write = ends[1];
    // A larger pipe moves more per call; the default is kept where the system refuses.
    const int size = ::fcntl(write, F_SETPIPE_SZ, static_cast<int>(kPipeSize));
    room = size > 0 ? static_cast<size_t>(size) : static_cast<size_t>(::fcntl(write, F_GETPIPE_SZ));
  }
  ~RelayPipe() {
    if (read >= 0) ::close(read);
    if (write >= 0) ::close(write);
  }
  RelayPipe(const RelayPipe&) = delete;
  RelayPipe& operator=(const RelayPipe&) = delete;
};

// The threads that move relayed bodies, so that several large ones at once are not bound
// to the one network thread. Never destroyed: a relay may still run while the process
// exits.
asio::thread_pool& RelayThreads() {
  static asio::thread_pool* threads =
      new asio::thread_pool(std::clamp<unsigned>(std::thread::hardware_concurrency(), 2, 8));
  return *threads;
}

// Moves up to `remaining` body bytes (all until the close when unlimited) from in to out
// through a pipe: the kernel hands the pages on, the proxy copies nothing. Runs on a
// strand of the relay threads; the network thread leaves both sockets alone meanwhile.
// False on an error, a time-out, or a close before a stated length.
asio::awaitable<bool> SpliceBody(tcp::socket& in, tcp::socket& out, uint64_t remaining,
                                 bool untilClose, std::atomic<uint64_t>* counter,
                                 uint64_t* total) {
  RelayPipe pipe;
  if (pipe.read < 0 || pipe.room == 0) co_return false;
  error_code error;
  in.non_blocking(true, error);
  if (!error) out.non_blocking(true, error);
  if (error) co_return false;
  const int from = in.native_handle(), to = out.native_handle();
  size_t held = 0;  // bytes in the pipe
  bool ended = false;
  while ((remaining > 0 && !ended) || held > 0) {
    if (remaining > 0 && !ended && held < pipe.room) {
      const size_t want = static_cast<size_t>(std::min<uint64_t>(pipe.room - held, remaining));
      const ssize_t moved =
          ::splice(from, nullptr, pipe.write, nullptr, want, SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
      if (moved > 0) {
        held += static_cast<size_t>(moved);
        remaining -= static_cast<uint64_t>(moved);
      } else if (moved == 0) {
        if (!untilClose) co_return false;  // closed before its stated length
        ended = true;
      } else if (errno == EAGAIN) {
        if (held == 0 && !co_await WaitReady(in, tcp::socket::wait_read)) co_return false;
      } else if (errno != EINTR) {
        co_return false;
      }
    }
    while (held > 0) {
      const ssize_t moved =
          ::splice(pipe.read, nullptr, to, nullptr, held, SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
      if (moved > 0) {
        held -= static_cast<size_t>(moved);
        if (counter) *counter += static_cast<uint64_t>(moved);
        if (total) *total += static_cast<uint64_t>(moved);
      } else if (moved < 0 && errno == EAGAIN) {
        if (!co_await WaitReady(out, tcp::socket::wait_write)) co_return false;
      } else if (moved < 0 && errno == EINTR) {
        continue;
      } else {
        co_return false;
      }
    }
  }
  co_return true;
}

#endif

// Relays one message from `in` (its header already read into parser) to `out`, body
// included. A body of a stated length, or one that ends with the connection, is spliced
// as it stands (on Linux), so a relayed download costs about what a direct one does.
// `counter` adds up the body bytes.
template <bool isRequest>
asio::awaitable<bool> Pump(beast::tcp_stream& in, beast::flat_buffer& inBuffer,
                           http::parser<isRequest, http::buffer_body>& parser,
                           beast::tcp_stream& out, std::atomic<uint64_t>* counter,
                           uint64_t* total) {
#ifdef _WIN32
  co_return co_await PumpParsed(in, inBuffer, parser, out, counter, total);
#else
  if (parser.is_done() || parser.chunked())
    co_return co_await PumpParsed(in, inBuffer, parser, out, counter, total);
  std::optional<uint64_t> length;
  if (parser.content_length()) length = *parser.content_length();
  http::serializer<isRequest, http::buffer_body> serializer{parser.get()};
  error_code error;
  out.expires_after(kTransferTimeout);
  co_await http::async_write_header(out, serializer, Await(error));
  if (error) co_return false;
  uint64_t remaining = length ? *length : std::numeric_limits<uint64_t>::max();
  // What came with the header.
  if (inBuffer.size() > 0) {
    const size_t count = static_cast<size_t>(std::min<uint64_t>(inBuffer.size(), remaining));
    out.expires_after(kTransferTimeout);
    co_await asio::async_write(out, beast::buffers_prefix(count, inBuffer.data()), Await(error));
    if (error) co_return false;
    inBuffer.consume(count);
    remaining -= count;
    if (counter) *counter += count;
    if (total) *total += count;
  }
  if (remaining == 0) co_return true;
  co_return co_await asio::co_spawn(
      asio::make_strand(RelayThreads()),
      SpliceBody(in.socket(), out.socket(), remaining, !length, counter, total),
      asio::use_awaitable);
#endif
}

asio::awaitable<void> CopyStream(std::shared_ptr<tcp::socket> from, std::shared_ptr<tcp::socket> to,
                                 std::shared_ptr<void> /*keep*/, std::atomic<uint64_t>* counter) {
  std::vector<char> data(kTunnelChunk);
  error_code error;
  for (;;) {
    const size_t got = co_await from->async_read_some(asio::buffer(data), Await(error));
    if (got > 0) {
      if (counter) *counter += got;
      co_await asio::async_write(*to, asio::buffer(data.data(), got), Await(error));
      if (error) break;
    }
    if (error) break;
  }
  if (error == asio::error::eof) {
    error_code ignored;
    to->shutdown(tcp::socket::shutdown_send, ignored);
  } else {
    error_code ignored;
    from->close(ignored);
    to->close(ignored);
  }
}

}  // namespace

asio::awaitable<void> ProxyServer::Shared::Accept() {
  auto self = shared_from_this();
  for (;;) {
    error_code error;
    tcp::socket socket = co_await acceptor.async_accept(Await(error));
    if (!acceptor.is_open()) co_return;
    if (error) {
      // Out of descriptors, most likely: give the running connections a moment.
      asio::steady_timer pause(io, std::chrono::milliseconds(100));
      co_await pause.async_wait(Await(error));
      continue;
    }
    // At the bound a new connection takes the place of one that only waits; when all are
    // busy it waits itself until one ends.
    while (active >= options.maxConnections) {
      // A closed connection frees its slot once its coroutine unwinds, which wakes us.
      const Room room = CloseLongestWaiting();
      error_code ignored;
      slotFreed.expires_after(room == Room::kSoon ? kWaitingGrace / 2 : std::chrono::seconds(1));
      co_await slotFreed.async_wait(Await(ignored));
      if (!acceptor.is_open()) co_return;
    }
    // Counted before the next accept starts, so the bound holds exactly.
    auto slot = std::make_shared<Slot>(self);
    asio::co_spawn(io, Serve(std::move(socket), std::move(slot)), asio::detached);
  }
}

asio::awaitable<void> ProxyServer::Shared::Serve(tcp::socket socket, std::shared_ptr<Slot> slot) {
  beast::tcp_stream client(std::move(socket));
  beast::flat_buffer buffer;
  try {
    for (;;) {
      http::request_parser<http::buffer_body> parser;
      parser.header_limit(kHeaderLimit);
      parser.body_limit(std::numeric_limits<uint64_t>::max());
      error_code error;
      client.expires_after(kHeaderTimeout);
      const uint64_t id = ++nextWaiting;
      waiting[id] = {Clock::now(), &client};
      co_await http::async_read_header(client, buffer, parser, Await(error));
      waiting.erase(id);
      if (error == http::error::header_limit) {
        co_await WriteText(client, ErrorResponse(431, "Request Header Fields Too Large",
                                                 "strumio proxy: request header over 64 KiB\n"));
        break;
      }
      if (error && error.category() == http::make_error_code(http::error::bad_method).category() &&
          error != http::error::end_of_stream && error != http::error::partial_message) {
        co_await WriteText(client, ErrorResponse(400, "Bad Request",
                                                 "strumio proxy: malformed request\n"));
        break;
      }
      if (error) break;  // closed, reset or idle too long
      if (!co_await Handle(client, buffer, parser, slot)) break;
    }
  } catch (const std::exception&) {
    // Only allocations throw here; the connection is dropped.
  }
  error_code ignored;
  client.socket().shutdown(tcp::socket::shutdown_send, ignored);
  client.close();
}

asio::awaitable<bool> ProxyServer::Shared::Handle(beast::tcp_stream& client,
                                                  beast::flat_buffer& buffer,
                                                  http::request_parser<http::buffer_body>& parser,
                                                  std::shared_ptr<Slot> slot) {
  auto& request = parser.get();
  Record record;
  record.method = std::string(request.method_string());
  record.url = std::string(request.target());
  ++stats.requests;
  struct Done {
    ProxyStats& stats;
    ~Done() { --stats.requests; }
  } done{stats};

  auto refuse = [&](int status, std::string_view reason,
                    std::string text) -> asio::awaitable<bool> {
    record.route = "refused";
    record.status = status;
    co_await WriteText(client, ErrorResponse(status, reason, text));
    Log(record);
    co_return false;
  };

  if (request.method() == http::verb::connect) {
    co_await Tunnel(client, buffer, record.url, std::move(slot), record);
    co_return false;
  }
  if (request.method() == http::verb::get && record.url == kStatusPath) {
    record.route = "status";
    record.status = 200;
    const std::string text = StatusText(stats);
    co_await WriteText(client, "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: " +
                                   std::to_string(text.size()) +
                                   "\r\nConnection: close\r\n\r\n" + text);
    Log(record);
    co_return false;
  }
  const std::optional<Target> target = ParseHttpUrl(record.url);
  if (!target)
    co_return co_await refuse(400, "Bad Request",
                              "strumio proxy: only absolute http:// URLs and CONNECT are proxied\n");
  if (const std::optional<std::string> failure = co_await Reach(*target, nullptr))
    co_return co_await refuse(failure->rfind("strumio proxy: only", 0) == 0 ? 403 : 502,
                              failure->rfind("strumio proxy: only", 0) == 0 ? "Forbidden"
                                                                            : "Bad Gateway",
                              *failure);

  RangeKind range = ClassifyRange(std::string(request[http::field::range]));
  if (range == RangeKind::kOther)
    if (const auto known = videoLengths.find(record.url); known != videoLengths.end())
      if (const std::optional<uint64_t> from =
              SeekToTheEnd(std::string(request[http::field::range]), known->second)) {
        // The same bytes as an open range, the form the library serves.
        request.set(http::field::range, "bytes=" + std::to_string(*from) + "-");
        range = RangeKind::kSeek;
      }
  // A seek goes to the library too unless the settings send it to the origin alone (the
  // library reads the same key).
  const bool forLibrary = range == RangeKind::kNone || range == RangeKind::kFromStart ||
                          (range == RangeKind::kSeek &&
                           platform::IntSettingOr("seekFromPeers", 1) != 0);
  if (request.method() == http::verb::get && parser.is_done() && forLibrary &&
      matcher.IsVideo(record.url)) {
    const std::string header =
        LibraryRequestHeader(request.base(), target->originTarget, range == RangeKind::kFromStart);
    ProxyStats& counters = stats;
    auto countSources = [&counters](const SourceCounts& sources) {
      CountSources(counters, sources);
    };
    // A seek only the origin could serve is relayed like any other request: spliced, at
    // the cost of a direct download.
    const bool mayDecline =
        range == RangeKind::kSeek && platform::IntSettingOr("seekPassThrough", 1) != 0;
    if (std::shared_ptr<LibraryRelay> relay =
            LibraryRelay::Start(library, io, header, record.url, countSources, mayDecline)) {
      record.route = "library";
      ++stats.libraryRequests;
      const bool reusable = co_await FromLibrary(client, std::move(relay),
                                                 range == RangeKind::kFromStart,
                                                 request.keep_alive(), record);
      --stats.libraryRequests;
      if (!record.declined) {
        if (record.sources) CountFetchedTwice(stats, *record.sources, record.bytes);
        Log(record);
        co_return reusable;
      }
      record.route = "direct (declined)";
    } else {
      record.route = "direct (library busy)";
    }
  }
  const bool keepAlive = co_await Forward(client, buffer, parser, *target, record);
  Log(record);
  co_return keepAlive;
}

// nullopt means success. The connect below uses the very list that was checked, with no second
// lookup between check and use.
asio::awaitable<std::optional<std::string>> ProxyServer::Shared::Reach(const Target& target,
                                                                       beast::tcp_stream* upstream) {
  const std::string where = target.host + ":" + target.port;
  tcp::resolver resolver(io);
  error_code error;
  const tcp::resolver::results_type found = co_await resolver.async_resolve(
      target.host, target.port, tcp::resolver::numeric_service, Await(error));
  if (error) co_return "strumio proxy: cannot resolve " + where + ": " + error.message() + "\n";
  // One address outside loopback refuses the whole name, because async_connect may try any entry
  // in the list.
  if (options.loopbackOnly)
    for (const auto& entry : found)
      if (!IsLoopback(entry.endpoint().address()))
        co_return "strumio proxy: only loopback targets are allowed, not " + where + "\n";
  if (!upstream) co_return std::nullopt;
  upstream->expires_after(kConnectTimeout);
  co_await upstream->async_connect(found, Await(error));
  if (error) co_return "strumio proxy: cannot reach " + where + ": " + error.message() + "\n";
  co_return std::nullopt;
}

asio::awaitable<bool> ProxyServer::Shared::Forward(beast::tcp_stream& client,
                                                   beast::flat_buffer& buffer,
                                                   http::request_parser<http::buffer_body>& parser,
                                                   const Target& target, Record& record) {
  auto& request = parser.get();
  // Read before the header is rewritten: EraseHopByHop removes the Connection field this depends
  // on.
  const bool clientKeepAlive = request.keep_alive();
  const bool head = request.method() == http::verb::head;
  beast::tcp_stream upstream(io);
  if (const std::optional<std::string> failure = co_await Reach(target, &upstream)) {
    record.status = 502;
    co_await WriteText(client, ErrorResponse(502, "Bad Gateway", *failure));
    co_return false;
  }
  request.target(target.originTarget);
  // Must come before keep_alive(false), which may write a Connection field that this would erase
  // again. The same order holds for the response below.
  EraseHopByHop(request);
  request.keep_alive(false);  // one upstream connection per request
  if (!co_await Pump(client, buffer, parser, upstream, nullptr, nullptr)) {
    record.status = 502;
    co_return false;
  }

  beast::flat_buffer upstreamBuffer;
  http::response_parser<http::buffer_body> answer;
  answer.header_limit(kHeaderLimit);
  answer.body_limit(std::numeric_limits<uint64_t>::max());
  // An answer to HEAD may state a Content-Length though no body follows; without this the parser
  // would wait for one.
  if (head) answer.skip(true);
  error_code error;
  upstream.expires_after(kTransferTimeout);
  co_await http::async_read_header(upstream, upstreamBuffer, answer, Await(error));
  if (error) {
    record.status = 502;
    co_await WriteText(client, ErrorResponse(502, "Bad Gateway",
                                             "strumio proxy: no valid answer from " + target.host +
                                                 ":" + target.port + "\n"));
    co_return false;
  }
  auto& response = answer.get();
  record.status = static_cast<int>(response.result_int());
  // need_eof() is true when only the upstream's close marks the end of the body. The browser can
  // then learn the end only in the same way, so its connection cannot be kept.
  const bool keepAlive = clientKeepAlive && !answer.need_eof();
  EraseHopByHop(response);
  response.keep_alive(keepAlive);
  const bool relayed =
      co_await Pump(upstream, upstreamBuffer, answer, client, &stats.directBytes, &record.bytes);
  // A body cut short leaves the browser's connection in the middle of a message, so it cannot
  // carry another request.
  co_return relayed && keepAlive;
}

template <class Stream>
asio::awaitable<bool> ProxyServer::Shared::FromLibrary(Stream& client,
                                                       std::shared_ptr<LibraryRelay> relay,
                                                       bool fromStartRange, bool keepAlive,
                                                       Record& record) {
  // Nothing is read from the browser while the answer goes out; the socket turning readable
  // with nothing to read tells that the browser went away, which ends the library's
  // request. Bytes the browser sends (its next request) stay for the next read.
  struct Watch {
    std::shared_ptr<LibraryRelay> relay;
    bool gone = false;
  };
  auto watch = std::make_shared<Watch>();
  watch->relay = relay;
  tcp::socket& socket = beast::get_lowest_layer(client).socket();
  socket.async_wait(tcp::socket::wait_read, [watch, &socket](const error_code& error) {
    if (error == asio::error::operation_aborted) return;  // the answer is done
#ifdef _WIN32
    // Readable with nothing to read is the close (or a reset).
    error_code failed;
    if (!error && socket.available(failed) > 0) return;
#else
    char byte = 0;
    const ssize_t peeked = error ? 0 : ::recv(socket.native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    if (peeked > 0 || (peeked < 0 && (errno == EAGAIN || errno == EINTR))) return;
#endif
    watch->gone = true;
    watch->relay->Abandon();
    watch->relay->Wake();
  });

  std::string header;
  bool headerSent = false;
  std::optional<BrowserHeader> answer;
  error_code error;
  for (;;) {
    LibraryRelay::Batch batch = relay->Take();
    if (batch.sources) record.sources = batch.sources;
    if (batch.declined && !headerSent) {
      record.declined = !watch->gone;
      break;
    }
    header += batch.header;
    const bool headerReady = batch.headerEnded || !batch.body.empty() || batch.ended;
    if (!headerSent && !header.empty() && headerReady) {
      answer = BrowserResponseHeader(header, fromStartRange, keepAlive);
      if (!answer) {
        record.status = 502;
        co_await WriteText(client, ErrorResponse(502, "Bad Gateway",
                                                 "strumio proxy: the origin's answer is not HTTP\n"));
        break;
      }
      record.status = answer->status;
      if (answer->videoLength) NoteVideoLength(record.url, *answer->videoLength);
      if (!co_await WriteText(client, answer->text)) break;
      headerSent = true;
    }
    if (!headerSent && batch.ended) {
      record.status = 502;
      co_await WriteText(client, ErrorResponse(502, "Bad Gateway",
                                               "strumio proxy: no answer from the origin of " +
                                                   record.url + "\n"));
      break;
    }
    bool written = true;
    for (const std::string& piece : batch.body) {
      if (!headerSent) break;  // body without a header: not relayed
      beast::get_lowest_layer(client).expires_after(LibraryRelay::kStallLimit);
      co_await asio::async_write(client, asio::buffer(piece), Await(error));
      if (error) {
        written = false;
        break;
      }
      record.bytes += piece.size();
      stats.libraryBytes += piece.size();
    }
    if (!written || watch->gone || batch.ended) break;
    if (relay->PrepareWait()) {
      relay->Signal().expires_after(std::chrono::seconds(1));
      co_await relay->Signal().async_wait(Await(error));
    }
  }
  // A browser that had the whole body may close before the library's last calls; the
  // counts for the log follow the last body byte at once.
  const bool wholeBody = headerSent && answer && answer->bodyLength &&
                         record.bytes == *answer->bodyLength;
  for (int wait = 0; wholeBody && !record.sources && wait < 20; ++wait) {
    LibraryRelay::Batch batch = relay->Take();
    if (batch.sources) record.sources = batch.sources;
    if (record.sources || batch.ended) break;
    if (relay->PrepareWait()) {
      relay->Signal().expires_after(std::chrono::milliseconds(100));
      co_await relay->Signal().async_wait(Await(error));
    }
  }
  relay->Abandon();
  if (record.declined) {
    error_code ignored;
    socket.cancel(ignored);  // the proxy answers the request itself
    co_return false;
  }
  if (record.status == 0) record.status = 502;
  // The browser's next request may follow on this connection once the whole body went out.
  const bool reusable = wholeBody && answer->keepAlive && !watch->gone;
  if (reusable) {
    error_code ignored;
    socket.cancel(ignored);  // ends the watch; its handler leaves the socket alone
  }
  co_return reusable;
}

asio::awaitable<void> ProxyServer::Shared::Tunnel(beast::tcp_stream& client,
                                                  beast::flat_buffer& buffer,
                                                  const std::string& authority,
                                                  std::shared_ptr<Slot> slot, Record& record) {
  record.route = "tunnel";
  Target target;
  if (authority.find('/') != std::string::npos || !SplitAuthority(authority, "", target)) {
    record.status = 400;
    co_await WriteText(client, ErrorResponse(400, "Bad Request",
                                             "strumio proxy: CONNECT needs host:port\n"));
    Log(record);
    co_return;
  }
  // An origin whose TLS the proxy ends itself is only looked up here: the library and the
  // interception's own requests connect to it.
  const bool intercept = options.interceptor && options.interceptor->Covers(authority);
  beast::tcp_stream upstream(io);
  if (const std::optional<std::string> failure =
          co_await Reach(target, intercept ? nullptr : &upstream)) {
    const bool forbidden = failure->rfind("strumio proxy: only", 0) == 0;
    record.status = forbidden ? 403 : 502;
    co_await WriteText(client, ErrorResponse(record.status, forbidden ? "Forbidden" : "Bad Gateway",
                                             *failure));
    Log(record);
    co_return;
  }
  if (intercept) {
    // The browser waits for the answer before its TLS starts: bytes already here are no
    // handshake for us to take.
    record.route = "intercept";
    record.status = buffer.size() == 0 ? 200 : 400;
    if (buffer.size() == 0 &&
        co_await WriteText(client, "HTTP/1.1 200 Connection Established\r\n\r\n")) {
      client.expires_never();
      TlsInterceptor::Context context{io, library, matcher, stats, options.requestLog, {}};
      context.fromLibrary = [self = shared_from_this()](TlsInterceptor::Stream& stream,
                                                        std::shared_ptr<LibraryRelay> relay,
                                                        bool fromStartRange, Record& line) {
        return self->FromLibrary(stream, std::move(relay), fromStartRange, true, line);
      };
      options.interceptor->Serve(std::move(context), client.release_socket(), authority,
                                 std::move(slot));
    }
    Log(record);
    co_return;
  }
  record.status = 200;
  if (!co_await WriteText(client, "HTTP/1.1 200 Connection Established\r\n\r\n")) co_return;
  error_code error;
  if (buffer.size() > 0) {
    // Bytes the browser sent right after its CONNECT header belong to the tunnel.
    co_await asio::async_write(upstream, buffer.data(), Await(error));
    if (error) co_return;
    buffer.consume(buffer.size());
  }
  client.expires_never();
  upstream.expires_never();
  auto toUpstream = std::make_shared<tcp::socket>(upstream.release_socket());
  auto toClient = std::make_shared<tcp::socket>(client.release_socket());
  auto keep = std::make_shared<std::pair<std::shared_ptr<Slot>, Record>>(std::move(slot), record);
  // The slot (and the log line) end with the later of the two directions.
  std::shared_ptr<void> logAtEnd(nullptr, [self = shared_from_this(), keep](void*) {
    self->Log(keep->second);
  });
  asio::co_spawn(io, CopyStream(toClient, toUpstream, logAtEnd, nullptr), asio::detached);
  asio::co_spawn(io, CopyStream(toUpstream, toClient, logAtEnd, &stats.directBytes), asio::detached);
}

std::string LogLine(const ProxyRecord& record) {
  char line[160];
  std::snprintf(line, sizeof line, " %s %d %llu bytes %.3f s", record.route.c_str(),
                record.status, static_cast<unsigned long long>(record.bytes),
                std::chrono::duration<double>(Clock::now() - record.start).count());
  std::string sources;
  if (record.sources) {
    const SourceCounts& counts = *record.sources;
    const uint64_t twice = counts.Sum() > record.bytes ? counts.Sum() - record.bytes : 0;
    sources = " origin=" + std::to_string(counts.origin) +
              " direct=" + std::to_string(counts.direct) +
              " relayed=" + std::to_string(counts.relayed) +
              " cache=" + std::to_string(counts.cache) + " twice=" + std::to_string(twice);
  }
  return record.method + " " + record.url + line + sources;
}

void CountSources(ProxyStats& stats, const SourceCounts& sources) {
  stats.originBytes += sources.origin;
  stats.peerDirectBytes += sources.direct;
  stats.peerRelayedBytes += sources.relayed;
  stats.cacheBytes += sources.cache;
  ++stats.libraryDone;
}

void CountFetchedTwice(ProxyStats& stats, const SourceCounts& sources, uint64_t body) {
  if (sources.Sum() > body) stats.fetchedTwiceBytes += sources.Sum() - body;
}

std::string StatusText(const ProxyStats& stats) {
  std::string text;
  auto add = [&](const char* name, uint64_t value) {
    text += std::string(name) + " " + std::to_string(value) + "\n";
  };
  add("connections", static_cast<uint64_t>(stats.connections.load()));
  add("requests_in_flight", static_cast<uint64_t>(stats.requests.load()));
  add("library_in_flight", static_cast<uint64_t>(stats.libraryRequests.load()));
  add("library_done", static_cast<uint64_t>(stats.libraryDone.load()));
  add("library_body_bytes", stats.libraryBytes);
  add("origin_bytes", stats.originBytes);
  add("peer_direct_bytes", stats.peerDirectBytes);
  add("peer_relayed_bytes", stats.peerRelayedBytes);
  add("cache_bytes", stats.cacheBytes);
  add("fetched_twice_bytes", stats.fetchedTwiceBytes);
  add("passthrough_bytes", stats.directBytes);
  return text;
}

ProxyServer::ProxyServer(asio::io_context& io, ProxyOptions options, const Library& library,
                         ProxyStats& stats)
    : io_(io), shared_(std::make_shared<Shared>(io, std::move(options), library, stats)) {}

// Ends accepting only. Connections already running go on, so the library and stats passed in must
// outlive them and not just this object.
ProxyServer::~ProxyServer() { Stop(); }

// To be called before Start; error must not be null, as it is written on failure.
bool ProxyServer::Listen(std::string* error) {
  error_code failure;
  const asio::ip::address address = asio::ip::make_address(shared_->options.listenAddress, failure);
  if (failure) {
    *error = "bad listen address " + shared_->options.listenAddress;
    return false;
  }
  const tcp::endpoint endpoint(address, shared_->options.listenPort);
  tcp::acceptor& acceptor = shared_->acceptor;
  acceptor.open(endpoint.protocol(), failure);
  // The option has to be set between open and bind to take effect. Each step is skipped after a
  // failure, so the message reports the first cause.
  if (!failure) acceptor.set_option(tcp::acceptor::reuse_address(true), failure);
  if (!failure) acceptor.bind(endpoint, failure);
  if (!failure) acceptor.listen(asio::socket_base::max_listen_connections, failure);
  if (failure) {
    *error = "cannot listen on " + shared_->options.listenAddress + ":" +
             std::to_string(shared_->options.listenPort) + ": " + failure.message();
    return false;
  }
  return true;
}

// The port really bound, which matters when listenPort is 0 and the system picks one. Gives 0 when
// the acceptor is not open.
uint16_t ProxyServer::Port() const {
  error_code ignored;
  return shared_->acceptor.local_endpoint(ignored).port();
}

// Only queues the accept loop; nothing is accepted until the io_context runs. Without a successful
// open in Listen the loop ends at once.
void ProxyServer::Start() { asio::co_spawn(io_, shared_->Accept(), asio::detached); }

// The acceptor is closed before the timer is cancelled, so that Accept finds it closed whichever
// of the two it was waiting on. A second call, such as the destructor's, changes nothing.
void ProxyServer::Stop() {
  error_code ignored;
  shared_->acceptor.close(ignored);
  shared_->slotFreed.cancel();
}

}  // namespace strumio::tool
