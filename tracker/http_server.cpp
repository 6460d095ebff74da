/*
 * Serves HTTP over Asio and Beast, with one Session per accepted socket run as a chain of
 * asynchronous steps. A request goes from ReadRequest through the header and, if there is one, the
 * body to Dispatch, which runs the matching route's handler in place or on the worker pool. Reply
 * and Write send the answer, and the chain starts again or ends in Linger. Sessions share the
 * routes, the connection count and a byte budget, all kept in Impl. Handle and Bind come before
 * Start.
 */
#include "http_server.h"

#include <boost/asio/dispatch.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <optional>
#include <thread>

namespace strumio::tracker {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

constexpr const char* kFailedLine = "FAILED\r\n";
// An array, not a pointer, so that sizeof counts the text: 26 bytes with the closing null, of
// which 25 are sent.
constexpr const char kContinue[] = "HTTP/1.1 100 Continue\r\n\r\n";
// After a refusal or a last answer, what the client still sends is read and dropped for a
// while: closing on unread bytes resets the connection, and the answer with it.
constexpr auto kLingerTime = std::chrono::seconds(1);
constexpr size_t kLingerBytes = 1 << 20;
// Accepting again after the process ran out of descriptors, once some were given back.
constexpr auto kAcceptPause = std::chrono::milliseconds(50);

struct Route {
  bool post;
  std::string path;
  bool blocking;
  HttpServer::Handler handler;
};

HttpReply FailedReply(unsigned status) {
  HttpReply reply;
  reply.status = status;
  reply.body = kFailedLine;
  return reply;
}

}  // namespace

struct HttpServer::Impl {
  Impl(const HttpServerLimits& limits, TrackerCounters& counters)
      : limits(limits), counters(counters), io(limits.ioThreads), acceptPause(io) {}

  // Reserves bytes of the shared budget, or nothing at all when they do not fit. A failed exchange
  // reloads used, so the check is repeated against the current total.
  bool TakeBudget(size_t bytes) {
    size_t used = budgetUsed.load();
    do {
      // used never exceeds the budget, as this check precedes each addition, so the difference
      // cannot wrap, whereas used + bytes could for a huge size.
      if (bytes > limits.bufferBudget - used) return false;
    } while (!budgetUsed.compare_exchange_weak(used, used + bytes));
    return true;
  }
  void GiveBudget(size_t bytes) { budgetUsed.fetch_sub(bytes); }

  // pathKnown tells a wrong method (405) from an unknown path (404). The pointer leads into routes
  // and is carried to the workers, so routes must not grow once requests run.
  const Route* Find(const HttpRequest& request, bool& pathKnown) const {
    pathKnown = false;
    for (const Route& route : routes) {
      if (route.path != request.path) continue;
      pathKnown = true;
      if (route.post == request.post) return &route;
    }
    return nullptr;
  }

  void Accept();

  const HttpServerLimits limits;
  TrackerCounters& counters;
  std::vector<Route> routes;
  std::atomic<size_t> connections{0};
  std::atomic<size_t> budgetUsed{0};
  // Destroyed before the members above: pending handlers own connections, whose ends
  // update them.
  asio::io_context io;
  asio::steady_timer acceptPause;
  std::optional<tcp::acceptor> acceptor;
  std::optional<asio::thread_pool> workers;
  std::vector<std::thread> threads;
  bool stopped = false;
};

namespace {

// One client connection, alive while an operation of it is pending.
class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(HttpServer::Impl& server, tcp::socket socket, bool counted)
      : server_(server),
        stream_(std::move(socket)),
        buffer_(server.limits.headerLimit + 4096),
        counted_(counted) {
    if (counted_) server_.counters.connectionsOpen.fetch_add(1);
  }
  // A connection cut off while its body is read gives back its share of the budget here; after a
  // finished answer held_ is already 0.
  ~Session() {
    server_.GiveBudget(held_);
    if (counted_) {
      server_.connections.fetch_sub(1);
      server_.counters.connectionsOpen.fetch_sub(1);
    }
  }

  void Start() {
    const int one = 1;
    ::setsockopt(stream_.socket().native_handle(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    ReadRequest();
  }

  // Over the connection cap: told so and closed.
  void RefuseBusy() { Refuse(503); }

 private:
  void ReadRequest() {
    // Pipelined bytes may already hold the next request; waiting for more from the socket could
    // then stall until the idle time-out.
    if (buffer_.size() > 0) return ReadHeader();
    // Waiting for a request costs no thread; only the idle time-out ends it.
    stream_.expires_after(server_.limits.idleTimeout);
    stream_.async_read_some(buffer_.prepare(4096),
                            [self = shared_from_this()](beast::error_code ec, size_t n) {
                              if (ec) return self->OnReadError(ec);
                              self->buffer_.commit(n);
                              self->ReadHeader();
                            });
  }

  void ReadHeader() {
    parser_.emplace();
    parser_->header_limit(static_cast<uint32_t>(server_.limits.headerLimit));
    parser_->body_limit(server_.limits.bodyLimit);
    stream_.expires_after(server_.limits.headerTimeout);
    http::async_read_header(
        stream_, buffer_, *parser_,
        [self = shared_from_this()](beast::error_code ec, size_t) { self->OnHeader(ec); });
  }

  void OnHeader(beast::error_code ec) {
    if (ec) return OnReadError(ec);
    const http::verb method = parser_->get().method();
    if (method != http::verb::get && method != http::verb::post) return Refuse(405);
    if (parser_->is_done()) return Dispatch();
    // Room for the whole body is taken before any of it is read; a chunked one may grow
    // to the limit.
    const size_t need =
        static_cast<size_t>(parser_->content_length().value_or(server_.limits.bodyLimit));
    if (!server_.TakeBudget(need)) {
      server_.counters.busyRefused.fetch_add(1);
      return Refuse(503);
    }
    held_ += need;
    // Such a client may hold its body back until it sees the interim answer. That answer follows
    // the budget check, so a request refused with 503 is not invited to send.
    if (beast::iequals(parser_->get()[http::field::expect], "100-continue")) {
      stream_.expires_after(server_.limits.writeTimeout);
      return asio::async_write(stream_, asio::buffer(kContinue, sizeof kContinue - 1),
                               [self = shared_from_this()](beast::error_code ec, size_t) {
                                 if (ec) return self->Close();
                                 self->ReadBody();
                               });
    }
    ReadBody();
  }

  // The deadline is set once for the whole body, not for each read, so a sender that trickles
  // bytes is cut off as well.
  void ReadBody() {
    stream_.expires_after(server_.limits.bodyTimeout);
    http::async_read(stream_, buffer_, *parser_,
                     [self = shared_from_this()](beast::error_code ec, size_t) {
                       if (ec) return self->OnReadError(ec);
                       self->Dispatch();
                     });
  }

  // A read that ended without a request.
  void OnReadError(beast::error_code ec) {
    if (ec == beast::error::timeout) {
      server_.counters.connectionsTimedOut.fetch_add(1);
      return Close();
    }
    if (ec == http::error::body_limit) {
      server_.counters.bodiesTooLarge.fetch_add(1);
      return Refuse(413);
    }
    if (ec == http::error::header_limit || ec == http::error::buffer_overflow) return Refuse(431);
    // Beast's parse errors share one category, for which bad_target is the sample here.
    // end_of_stream and partial_message belong to it too but mean that the client closed, so they
    // go on to Close.
    if (ec.category() == http::make_error_code(http::error::bad_target).category() &&
        ec != http::error::end_of_stream && ec != http::error::partial_message) {
      return Refuse(400);
    }
    Close();  // the client went away
  }

  void Dispatch() {
    stream_.expires_never();
    auto& message = parser_->get();
    keepAlive_ = parser_->keep_alive();
    version_ = message.version();
    auto request = std::make_shared<HttpRequest>();
    request->post = message.method() == http::verb::post;
    request->target = std::string(message.target());
    request->path = request->target.substr(0, request->target.find('?'));
    request->body = std::move(message.body());
    parser_.reset();
    bool pathKnown = false;
    const Route* route = server_.Find(*request, pathKnown);
    if (route == nullptr) return Reply(FailedReply(pathKnown ? 405 : 404));
    if (!route->blocking) return Reply(Run(*route, *request));
    // The job's shared_ptr keeps the Session alive while no socket operation is pending. The
    // worker leaves the connection's state alone and dispatches the reply to the stream's strand,
    // where that state can be changed without a lock.
    asio::post(*server_.workers, [self = shared_from_this(), route, request] {
      HttpReply reply = Run(*route, *request);
      asio::dispatch(self->stream_.get_executor(),
                     [self, reply = std::move(reply)]() mutable { self->Reply(std::move(reply)); });
    });
  }

  static HttpReply Run(const Route& route, const HttpRequest& request) {
    try {
      return route.handler(request);
    } catch (...) {
      return FailedReply(500);
    }
  }

  // Takes the answer's size from the budget before Write moves the body away. If it does not fit,
  // held_ stays 0 and only the short failure line is sent, outside the budget.
  void Reply(HttpReply reply) {
    // The request's body is gone by now: its room becomes the answer's.
    server_.GiveBudget(held_);
    held_ = 0;
    if (!server_.TakeBudget(reply.body.size())) {
      server_.counters.busyRefused.fetch_add(1);
      return Refuse(503);
    }
    held_ = reply.body.size();
    Write(reply, keepAlive_);
  }

  // Sends the reply from response_, a member because the operation needs it until it completes.
  // The budget is given back before the next request is read, so held_ is 0 when OnHeader adds to
  // it.
  void Write(HttpReply& reply, bool keepAlive) {
    response_.emplace(static_cast<http::status>(reply.status), version_);
    response_->set(http::field::content_type, reply.contentType);
    response_->keep_alive(keepAlive);
    response_->body() = std::move(reply.body);
    response_->prepare_payload();
    stream_.expires_after(server_.limits.writeTimeout);
    http::async_write(stream_, *response_,
                      [self = shared_from_this(), keepAlive](beast::error_code ec, size_t) {
                        self->response_.reset();
                        self->server_.GiveBudget(self->held_);
                        self->held_ = 0;
                        if (ec) return self->Close();
                        if (keepAlive) return self->ReadRequest();
                        self->Linger();
                      });
  }

  // Answers status and ends the connection, whatever the client still sends.
  void Refuse(unsigned status) {
    HttpReply reply = FailedReply(status);
    // Never kept alive: unread bytes of the refused request may follow, and they would be parsed
    // as the next one.
    Write(reply, false);
  }

  void Linger() {
    beast::error_code ignored;
    stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
    // Drain does not renew this deadline, so the one second covers all its reads.
    stream_.expires_after(kLingerTime);
    buffer_.clear();
    Drain();
  }

  // Bytes read are never committed, so each read reuses the same space. After 256 full reads of
  // 4096 bytes the count just equals the limit, and the next byte closes.
  void Drain() {
    stream_.async_read_some(buffer_.prepare(4096),
                            [self = shared_from_this()](beast::error_code ec, size_t n) {
                              self->drained_ += n;
                              if (ec || self->drained_ > kLingerBytes) return self->Close();
                              self->Drain();
                            });
  }

  void Close() {
    beast::error_code ignored;
    stream_.socket().shutdown(tcp::socket::shutdown_both, ignored);
    stream_.close();
  }

  HttpServer::Impl& server_;
  beast::tcp_stream stream_;
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::string_body>> parser_;
  std::optional<http::response<http::string_body>> response_;
  size_t held_ = 0;  // bytes of the budget this connection holds
  size_t drained_ = 0;
  unsigned version_ = 11;
  bool keepAlive_ = false;
  // False for a connection refused at the cap: Accept has already taken it off the count, so the
  // destructor must not do so again.
  const bool counted_;
};

}  // namespace

void HttpServer::Impl::Accept() {
  // The strand makes one connection's handlers run one at a time, though several threads may run
  // io.
  acceptor->async_accept(asio::make_strand(io), [this](beast::error_code ec, tcp::socket socket) {
    if (!acceptor->is_open()) return;
    if (ec) {
      if (ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space ||
          ec == asio::error::no_memory) {
        acceptPause.expires_after(kAcceptPause);
        acceptPause.async_wait([this](beast::error_code) { Accept(); });
        return;
      }
      return Accept();
    }
    // Counts first and undoes it past the cap: with 10000 allowed and open, the next connection
    // sees 10000 and is refused.
    if (connections.fetch_add(1) >= limits.maxConnections) {
      connections.fetch_sub(1);
      counters.busyRefused.fetch_add(1);
      std::make_shared<Session>(*this, std::move(socket), false)->RefuseBusy();
    } else {
      std::make_shared<Session>(*this, std::move(socket), true)->Start();
    }
    Accept();
  });
}

HttpServer::HttpServer(const HttpServerLimits& limits, TrackerCounters& counters)
    : impl_(std::make_unique<Impl>(limits, counters)) {}

HttpServer::~HttpServer() {
  Stop();
}

void HttpServer::Handle(bool post, const std::string& path, bool blocking, Handler handler) {
  impl_->routes.push_back(Route{post, path, blocking, std::move(handler)});
}

int HttpServer::Bind(const std::string& host, uint16_t port) {
  beast::error_code ec;
  const asio::ip::address address = asio::ip::make_address(host, ec);
  if (ec) return -1;
  // Built locally and moved into impl_ only once it listens, so a failed Bind leaves impl_ without
  // it.
  tcp::acceptor acceptor(impl_->io);
  const tcp::endpoint endpoint(address, port);
  acceptor.open(endpoint.protocol(), ec);
  if (!ec) acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) acceptor.bind(endpoint, ec);
  // A burst of clients waits in the kernel's queue, not refused by a short one.
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return -1;
  const uint16_t bound = acceptor.local_endpoint(ec).port();
  if (ec) return -1;
  impl_->acceptor.emplace(std::move(acceptor));
  return bound;
}

bool HttpServer::Start() {
  if (!impl_->acceptor || !impl_->threads.empty() || impl_->stopped) return false;
  impl_->workers.emplace(static_cast<size_t>(std::max(1, impl_->limits.workers)));
  // Gives io its first pending operation; without one, run() would return at once and the threads
  // would end.
  impl_->Accept();
  for (int i = 0; i < std::max(1, impl_->limits.ioThreads); ++i) {
    impl_->threads.emplace_back([this] {
      // No exception leaves the thread; a handler that threw is dropped, the rest go on.
      for (;;) {
        try {
          impl_->io.run();
          return;
        } catch (...) {
        }
      }
    });
  }
  return true;
}

// The order matters: the connection threads end first, so they post no new job, then join() lets
// the jobs already queued finish while the server still exists. Their replies are dispatched to a
// stopped io and are not sent.
void HttpServer::Stop() {
  if (impl_->stopped) return;
  impl_->stopped = true;
  impl_->io.stop();
  for (std::thread& thread : impl_->threads) thread.join();
  impl_->threads.clear();
  if (impl_->workers) impl_->workers->join();
  beast::error_code ignored;
  if (impl_->acceptor) impl_->acceptor->close(ignored);
}

}  // namespace strumio::tracker
