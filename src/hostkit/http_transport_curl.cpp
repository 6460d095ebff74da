#include <curl/curl.h>

#include <cstdlib>
#include <cstring>
#include <mutex>

#include "http_transport.h"

namespace hostkit {

// Keeps libcurl's types out of the header. The list must outlive the transfers that use it, as
// libcurl stores only the pointer.
struct HttpTransport::Handles {
  CURL* easy = nullptr;
  curl_slist* postHeaders = nullptr;
};

namespace {

// Called by libcurl: no exception may leave it. Returning less than the offered size
// makes libcurl end the transfer with an error.
size_t WriteBody(char* data, size_t size, size_t count, void* userData) {
  const size_t bytes = size * count;
  return AppendBody(static_cast<std::string*>(userData), data, bytes) ? bytes : 0;
}

int CheckAbort(void* userData, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  const auto* flag = static_cast<const std::atomic<bool>*>(userData);
  return flag->load() ? 1 : 0;
}

}  // namespace

void HttpTransport::GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

HttpTransport::HttpTransport() : handles_(std::make_unique<Handles>()) {
  GlobalInit();
  CURL* easy = handles_->easy = curl_easy_init();
  if (easy == nullptr) return;
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, long{HOSTKIT_CONNECT_TIMEOUT_MS});
  curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, long{HOSTKIT_TOTAL_TIMEOUT_MS});
  curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
  // An https:// tracker or report server: its certificate is checked (libcurl's default),
  // against SSL_CERT_FILE when set, as the library's origin connections are.
  curl_easy_setopt(easy, CURLOPT_SSLVERSION, long{CURL_SSLVERSION_TLSv1_2});
  if (const char* caFile = std::getenv("SSL_CERT_FILE"); caFile != nullptr && *caFile)
    curl_easy_setopt(easy, CURLOPT_CAINFO, caFile);
  curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(easy, CURLOPT_PROXY, "");
  curl_easy_setopt(easy, CURLOPT_MAXFILESIZE_LARGE, curl_off_t{kMaxBodyBytes});
  curl_easy_setopt(easy, CURLOPT_USERAGENT, kUserAgent);
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, WriteBody);
  // An empty "Expect:" stops libcurl from waiting for "100 Continue" before larger
  // bodies, which few small servers send.
  const std::string contentType = std::string("Content-Type: ") + kFormContentType;
  curl_slist*& headers = handles_->postHeaders;
  headers = curl_slist_append(nullptr, contentType.c_str());
  if (headers != nullptr) {
    curl_slist* withExpect = curl_slist_append(headers, "Expect:");
    if (withExpect != nullptr) headers = withExpect;
  }
}

HttpTransport::~HttpTransport() {
  if (handles_->easy != nullptr) curl_easy_cleanup(handles_->easy);
  curl_slist_free_all(handles_->postHeaders);
}

void HttpTransport::SetAbortFlag(const std::atomic<bool>* flag) {
  CURL* easy = handles_->easy;
  if (easy == nullptr) return;
  curl_easy_setopt(easy, CURLOPT_XFERINFOFUNCTION, CheckAbort);
  // Only the pointer is stored: the flag must outlive every transfer made while it is set.
  curl_easy_setopt(easy, CURLOPT_XFERINFODATA, flag);
  curl_easy_setopt(easy, CURLOPT_NOPROGRESS, flag != nullptr ? 0L : 1L);
}

HttpResult HttpTransport::Perform(const char* url, const char* postBody, std::string* body) {
  CURL* easy = handles_->easy;
  if (easy == nullptr) return kHttpNoAnswer;
  if (url == nullptr) return kHttpBadArgument;
  curl_easy_setopt(easy, CURLOPT_URL, url);
  // Null is fine here: AppendBody then drops the bytes and reports success, so the transfer still
  // runs to its end.
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, body);
  if (postBody != nullptr) {
    // libcurl does not copy the body, so postBody must stay unchanged until the transfer returns.
    curl_easy_setopt(easy, CURLOPT_POSTFIELDS, postBody);
    curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t(std::strlen(postBody)));
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, handles_->postHeaders);
  } else {
    curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, nullptr);
  }
  const CURLcode code = curl_easy_perform(easy);
  // The handle may be reused: drop the pointers into this call's frame.
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, nullptr);
  if (postBody != nullptr) curl_easy_setopt(easy, CURLOPT_POSTFIELDS, nullptr);
  if (code != CURLE_OK) return kHttpNoAnswer;
  long status = 0;
  curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
  // Redirects are not followed, so a 302 ends up here as kHttpBadStatus, while a 204 counts as
  // success.
  return ResultOfStatus(status);
}

}  // namespace hostkit
