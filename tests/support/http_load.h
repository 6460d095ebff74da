#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/file_descriptor.h"

namespace strumio::test {

// Raises this process's soft limit of open files to at least count, within the hard
// limit; the soft limit now in force.
uint64_t RaiseOpenFileLimit(uint64_t count);

// One HTTP/1.1 answer read from the front of bytes.
struct HttpAnswer {
  int status = 0;
  std::string body;
  bool close = false;  // "Connection: close" was given
};

// Parses the first whole answer in bytes (a Content-Length body, or none); its length in
// bytes, 0 while it is still incomplete, or nothing when the bytes are no HTTP answer.
std::optional<size_t> ParseHttpAnswer(std::string_view bytes, HttpAnswer& answer);

// A blocking TCP connection to 127.0.0.1:port; invalid when refused.
platform::FileDescriptor ConnectLoopback(uint16_t port);

// Answers read from fd until count are whole, the server closes (then *closed is set) or
// timeout passes.
std::vector<HttpAnswer> ReadHttpAnswers(int fd, size_t count, std::chrono::milliseconds timeout,
                                        bool* closed = nullptr);

// A blocking client on one keep-alive connection to 127.0.0.1:port, for polling a server.
class HttpConnection {
 public:
  explicit HttpConnection(uint16_t port) : port_(port) {}
  // The answer to GET path within timeout, reconnecting when the server closed the
  // connection; nothing on failure.
  std::optional<HttpAnswer> Get(const std::string& path,
                                std::chrono::milliseconds timeout = std::chrono::seconds(10));

 private:
  uint16_t port_;
  platform::FileDescriptor socket_;
  std::string pending_;  // bytes received past the last answer
};

// A burst of connections against one server on loopback, all driven by one thread:
// idle connections that never send, slow ones that send a header line at a time and never
// finish it, and simultaneous requests each on its own connection. Two fresh queries go
// out on connections of their own: one right behind the burst, one a while into it.
struct HttpLoadPlan {
  uint16_t port = 0;
  int idleConnections = 0;
  int slowHeaderConnections = 0;
  int simultaneousRequests = 0;
  std::string request;       // the bytes each simultaneous connection sends
  std::string freshRequest;  // the bytes of each fresh query
  std::chrono::milliseconds slowLineInterval{500};
  std::chrono::milliseconds laterFreshDelay{2000};  // from the burst's start
  std::chrono::milliseconds connectWait{3000};      // for the idle and slow ones to connect
  std::chrono::milliseconds deadline{10000};        // from the burst's start; then it stops
  pid_t serverPid = -1;                             // its resident memory is sampled when set
};

struct HttpLoadResult {
  int idleConnected = 0;  // connections the server took
  int slowConnected = 0;
  int idleClosedByServer = 0;  // before the run ended
  int slowClosedByServer = 0;
  std::optional<std::chrono::milliseconds> firstSlowClose;  // from its connection
  int answered = 0;  // simultaneous requests answered with a 200
  int refused = 0;   // answered with another status
  int failed = 0;    // no answer by the deadline, or closed without one
  std::chrono::milliseconds medianAnswer{0};
  std::chrono::milliseconds slowestAnswer{0};
  std::optional<std::chrono::milliseconds> freshWithBurst;  // nothing: not answered
  std::optional<std::chrono::milliseconds> freshLater;
  int freshWithBurstStatus = 0;
  int freshLaterStatus = 0;
  int64_t peakRssKiB = -1;  // sampled every 50 ms, when serverPid is set
  std::chrono::milliseconds elapsed{0};
};

HttpLoadResult RunHttpLoad(const HttpLoadPlan& plan);

// The resident memory of a process in KiB (VmRSS), or its peak (VmHWM); -1 when unknown.
int64_t ProcessMemoryKiB(pid_t pid, bool peak = false);

}  // namespace strumio::test
