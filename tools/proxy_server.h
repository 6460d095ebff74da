#pragma once

#include <utility>  // before Asio: its awaitable needs std::exchange

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cstdint>
#include <optional>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "fetch_command.h"
#include "proxy_video.h"

namespace strumio::tool {

class TlsInterceptor;

// The most a request or answer header may hold, in the tunnels the proxy ends itself too.
constexpr size_t kHeaderLimit = 64 * 1024;

struct ProxyOptions {
  std::string listenAddress = "127.0.0.1";
  uint16_t listenPort = 8118;
  // Connections open at once. At the bound a new one closes the connection that has waited
  // longest for a request header; when none waits, it waits until one ends.
  size_t maxConnections = 128;
  // Refuse every target that is not a loopback address (for a browser under test).
  bool loopbackOnly = false;
  std::vector<std::string> videoPatterns;
  // Ends the TLS of the CONNECT tunnels it covers itself, when set.
  std::shared_ptr<TlsInterceptor> interceptor;
  // Receives one line per finished request when set.
  std::function<void(const std::string&)> requestLog;
};

// What the status line shows; written on the network thread, read by anyone.
struct ProxyStats {
  std::atomic<int> connections{0};
  std::atomic<int> requests{0};         // requests in flight
  std::atomic<int> libraryRequests{0};  // of those, through the library
  std::atomic<uint64_t> libraryBytes{0};
  // Where the library's finished requests got their bytes, as it told the proxy.
  std::atomic<int> libraryDone{0};
  std::atomic<uint64_t> originBytes{0};
  std::atomic<uint64_t> peerDirectBytes{0};
  std::atomic<uint64_t> peerRelayedBytes{0};
  std::atomic<uint64_t> cacheBytes{0};
  // Of those four, what was fetched twice where the origin's and the peers' parts met:
  // their sum less the body.
  std::atomic<uint64_t> fetchedTwiceBytes{0};
  std::atomic<uint64_t> directBytes{0};  // body bytes relayed from origins directly
};

// One finished request, for -v.
struct ProxyRecord {
  std::string method, url, route = "direct";
  int status = 0;
  uint64_t bytes = 0;
  std::optional<SourceCounts> sources;
  bool declined = false;  // the library left it to the proxy before any answer went out
  std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now();
};
// "METHOD URL ROUTE STATUS N bytes T s[ origin=N direct=M relayed=K]".
std::string LogLine(const ProxyRecord& record);

// A finished library request's counts into the status; body: the bytes the browser got.
void CountSources(ProxyStats& stats, const SourceCounts& sources);
void CountFetchedTwice(ProxyStats& stats, const SourceCounts& sources, uint64_t body);

// The text a GET of kStatusPath addressed to the proxy itself answers: one "name value"
// line per counter.
constexpr const char* kStatusPath = "/strumio-status";
std::string StatusText(const ProxyStats& stats);

// The HTTP/1.1 forward proxy on one io_context: video requests go through the library,
// everything else (and CONNECT tunnels) straight to the origin.
class ProxyServer {
 public:
  // library: the loaded library.
  ProxyServer(boost::asio::io_context& io, ProxyOptions options, const Library& library,
              ProxyStats& stats);
  ~ProxyServer();

  // Binds and listens; false with the reason in *error.
  bool Listen(std::string* error);
  uint16_t Port() const;
  // Starts accepting (on the io_context's thread once it runs).
  void Start();
  // Closes the listening socket.
  void Stop();

  struct Shared;

 private:
  boost::asio::io_context& io_;
  std::shared_ptr<Shared> shared_;
};

}  // namespace strumio::tool
