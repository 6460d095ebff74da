#pragma once

#include <atomic>
#include <cstddef>
#include <string>

#include <curl/curl.h>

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

// Owns one libcurl easy handle, set up the way every request of this library goes out:
// plain HTTP(S) only, no redirects, no proxy from the environment (our host is itself a
// proxy and would see its own requests), bounded time and body size. Reusing one object
// for several requests keeps the connection alive between them.
class CurlEasy {
 public:
  CurlEasy();
  ~CurlEasy();
  CurlEasy(const CurlEasy&) = delete;
  CurlEasy& operator=(const CurlEasy&) = delete;

  // Initialises libcurl once per process; safe from any thread.
  static void GlobalInit();

  bool Valid() const { return handle_ != nullptr; }

  // A transfer under way is aborted soon after *flag becomes true.
  void SetAbortFlag(const std::atomic<bool>* flag);

  // GET url, or POST postBody (form-encoded) to it when postBody is not null. The answer's
  // body is appended to *body when body is not null and dropped otherwise.
  HttpResult Perform(const char* url, const char* postBody, std::string* body);

 private:
  CURL* handle_ = nullptr;
  curl_slist* postHeaders_ = nullptr;
};

}  // namespace hostkit
