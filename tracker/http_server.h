#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "tracker_counters.h"

namespace strumio::tracker {

// One request as the handlers see it.
struct HttpRequest {
  bool post = false;   // otherwise GET
  std::string target;  // path and query as sent
  std::string path;    // target up to its "?"
  std::string body;
};

struct HttpReply {
  unsigned status = 200;
  std::string contentType = "text/plain";
  std::string body;
};

// What one client may hold of the server, and for how long.
struct HttpServerLimits {
  size_t bodyLimit = 1 << 20;  // in every transfer form; more is refused with 413
  size_t headerLimit = 16 << 10;
  std::chrono::milliseconds idleTimeout{30000};    // before a request's first byte
  std::chrono::milliseconds headerTimeout{10000};  // from its first byte to its header's end
  std::chrono::milliseconds bodyTimeout{30000};
  std::chrono::milliseconds writeTimeout{10000};
  size_t maxConnections = 10000;  // past it a connection gets a 503 and is closed
  // Request bodies and answers held at once, over all connections; past it a request is
  // answered 503. Headers are bounded by headerLimit and maxConnections.
  size_t bufferBudget = 256u << 20;
  int ioThreads = 2;
  int workers = 4;  // run the handlers that may block
};

// An event-driven HTTP/1.1 server: a few threads own every connection, so an idle or slow
// client costs a socket and a buffer, never a thread. Requests of one connection are
// answered one at a time in their order (pipelining), and a request whose sender closed
// its side after sending is still answered. Handlers that may block (storage) run on a
// small worker pool, never on the connection threads.
class HttpServer {
 public:
  using Handler = std::function<HttpReply(const HttpRequest&)>;

  HttpServer(const HttpServerLimits& limits, TrackerCounters& counters);
  ~HttpServer();  // Stop()
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Before Start. blocking handlers run on the workers. An exception out of a handler is
  // answered 500.
  void Handle(bool post, const std::string& path, bool blocking, Handler handler);

  // Binds host:port (0 picks one) and listens; the port bound, or -1.
  int Bind(const std::string& host, uint16_t port);
  // Starts the threads; false when not bound.
  bool Start();
  // Stops accepting, closes every connection and joins. Idempotent.
  void Stop();

  // The listener, the threads and what the connections share; in the source file.
  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace strumio::tracker
