#pragma once

#include <atomic>
#include <cstddef>
#include <memory>
#include <string>

#include "hostkit/hostkit.h"

namespace hostkit {

// Results of every HTTP call of this library.
enum HttpResult : int {
  kHttpOk = 0,
  kHttpBadArgument = -1,
  kHttpNoAnswer = -2,   // no connection, time-out, broken or oversized answer
  kHttpBadStatus = -3,  // an answer whose status is not 2xx
};

// A body larger than this is refused, so a hostile server cannot make us allocate
// without bound.
inline constexpr std::size_t kMaxBodyBytes = HOSTKIT_MAX_BODY_BYTES;

inline constexpr char kUserAgent[] = "hostkit/1.0";
inline constexpr char kFormContentType[] = "application/x-www-form-urlencoded";

// The result of a complete answer with this status.
inline HttpResult ResultOfStatus(long status) {
  return status >= 200 && status < 300 ? kHttpOk : kHttpBadStatus;
}

// Appends a piece of an answer's body to *body (dropped when body is null). False when
// the body would pass kMaxBodyBytes or memory runs out: the transfer must end.
bool AppendBody(std::string* body, const char* bytes, std::size_t count) noexcept;

// The client side of every request of this library, libcurl on Linux and WinHTTP on
// Windows, set up the same way: plain HTTP(S) only, no redirects, no proxy from the
// environment (our host is itself a proxy and would see its own requests), bounded time
// and body size. Reusing one object for several requests keeps the connection alive
// between them.
class HttpTransport {
 public:
  HttpTransport();
  ~HttpTransport();
  HttpTransport(const HttpTransport&) = delete;
  HttpTransport& operator=(const HttpTransport&) = delete;

  // Process-wide set-up of the client library, once; safe from any thread.
  static void GlobalInit();

  // A transfer under way is aborted soon after *flag becomes true.
  void SetAbortFlag(const std::atomic<bool>* flag);

  // GET url, or POST postBody (form-encoded) to it when postBody is not null. The answer's
  // body is appended to *body when body is not null and dropped otherwise.
  HttpResult Perform(const char* url, const char* postBody, std::string* body);

 private:
  struct Handles;
  std::unique_ptr<Handles> handles_;
};

}  // namespace hostkit
