/*
 * Runs blocking HTTP requests on one reusable libcurl handle. The constructor sets the options
 * shared by all requests; Perform adds the URL, method and body sink for one transfer, then turns
 * libcurl's outcome and the status into an HttpResult. During the transfer libcurl calls WriteBody
 * to collect the answer and, when a flag is installed, CheckAbort to learn whether to stop.
 * Options stay on the handle between calls, so each request sets its method and headers anew.
 */
#include "curl_easy.h"

#include <cstring>
#include <mutex>
#include <new>

#include "hostkit/hostkit.h"

namespace hostkit {
namespace {

struct BodySink {
  std::string* body;
};

// Called by libcurl: no exception may leave it. Returning less than the offered size
// makes libcurl end the transfer with an error.
size_t WriteBody(char* data, size_t size, size_t count, void* userData) {
  auto* sink = static_cast<BodySink*>(userData);
  const size_t bytes = size * count;
  if (sink->body == nullptr) return bytes;
  // Subtracting from the limit avoids a sum that could overflow. With 10 bytes of room left, a
  // piece of 10 is stored and one of 11 ends the transfer.
  if (bytes > kMaxBodyBytes - sink->body->size()) return 0;
  try {
    sink->body->append(data, bytes);
  } catch (const std::bad_alloc&) {
    return 0;
  }
  return bytes;
}

int CheckAbort(void* userData, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  const auto* flag = static_cast<const std::atomic<bool>*>(userData);
  // A value other than 0 makes libcurl abort, which Perform reports as kHttpNoAnswer.
  return flag->load() ? 1 : 0;
}

}  // namespace

void CurlEasy::GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

CurlEasy::CurlEasy() {
  GlobalInit();
  handle_ = curl_easy_init();
  if (handle_ == nullptr) return;
  curl_easy_setopt(handle_, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(handle_, CURLOPT_CONNECTTIMEOUT_MS, long{HOSTKIT_CONNECT_TIMEOUT_MS});
  curl_easy_setopt(handle_, CURLOPT_TIMEOUT_MS, long{HOSTKIT_TOTAL_TIMEOUT_MS});
  curl_easy_setopt(handle_, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(handle_, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(handle_, CURLOPT_PROXY, "");
  // Lets libcurl refuse a declared length over the limit up front; WriteBody counts the bytes that
  // really arrive.
  curl_easy_setopt(handle_, CURLOPT_MAXFILESIZE_LARGE, curl_off_t{kMaxBodyBytes});
  curl_easy_setopt(handle_, CURLOPT_USERAGENT, "hostkit/1.0");
  curl_easy_setopt(handle_, CURLOPT_WRITEFUNCTION, WriteBody);
  // An empty "Expect:" stops libcurl from waiting for "100 Continue" before larger
  // bodies, which few small servers send.
  postHeaders_ = curl_slist_append(nullptr, "Content-Type: application/x-www-form-urlencoded");
  if (postHeaders_ != nullptr) {
    curl_slist* withExpect = curl_slist_append(postHeaders_, "Expect:");
    // A failed append returns null and leaves the old list intact, so that list stays owned and
    // usable.
    if (withExpect != nullptr) postHeaders_ = withExpect;
  }
}

CurlEasy::~CurlEasy() {
  if (handle_ != nullptr) curl_easy_cleanup(handle_);
  curl_slist_free_all(postHeaders_);
}

void CurlEasy::SetAbortFlag(const std::atomic<bool>* flag) {
  if (handle_ == nullptr) return;
  curl_easy_setopt(handle_, CURLOPT_XFERINFOFUNCTION, CheckAbort);
  curl_easy_setopt(handle_, CURLOPT_XFERINFODATA, flag);
  // Without a flag the progress callback is off, so CheckAbort never reads a null pointer.
  curl_easy_setopt(handle_, CURLOPT_NOPROGRESS, flag != nullptr ? 0L : 1L);
}

HttpResult CurlEasy::Perform(const char* url, const char* postBody, std::string* body) {
  if (handle_ == nullptr) return kHttpNoAnswer;
  if (url == nullptr) return kHttpBadArgument;
  BodySink sink{body};
  curl_easy_setopt(handle_, CURLOPT_URL, url);
  curl_easy_setopt(handle_, CURLOPT_WRITEDATA, &sink);
  if (postBody != nullptr) {
    curl_easy_setopt(handle_, CURLOPT_POSTFIELDS, postBody);
    curl_easy_setopt(handle_, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t(std::strlen(postBody)));
    curl_easy_setopt(handle_, CURLOPT_HTTPHEADER, postHeaders_);
  } else {
    // Undoes the POST method a previous call may have left on the handle.
    curl_easy_setopt(handle_, CURLOPT_HTTPGET, 1L);
    curl_easy_setopt(handle_, CURLOPT_HTTPHEADER, nullptr);
  }
  const CURLcode code = curl_easy_perform(handle_);
  // The handle may be reused: drop the pointers into this call's frame.
  curl_easy_setopt(handle_, CURLOPT_WRITEDATA, nullptr);
  if (postBody != nullptr) curl_easy_setopt(handle_, CURLOPT_POSTFIELDS, nullptr);
  if (code != CURLE_OK) return kHttpNoAnswer;
  long status = 0;
  curl_easy_getinfo(handle_, CURLINFO_RESPONSE_CODE, &status);
  return status >= 200 && status < 300 ? kHttpOk : kHttpBadStatus;
}

}  // namespace hostkit
