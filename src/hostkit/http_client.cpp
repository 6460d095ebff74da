// HTTP GET and POST for the library's callers: one request per call on its own handle,
// so calls from many threads never share state.
#include <cstdlib>
#include <cstring>
#include <string>

#include "hostkit/hostkit.h"
#include "http_transport.h"

extern "C" {

int init_framework(int /*flags*/) {
  // The first call usually comes before the host starts its threads: a good moment for
  // the HTTP client's process-wide set-up.
  try {
    hostkit::HttpTransport::GlobalInit();
  } catch (...) {
    // std::call_once reports thread failures by exception; the next request retries.
  }
  return 0;
}

int get_http_content(const char* url, char** content, uint32_t* length, int /*reserved1*/,
                     int /*reserved2*/) {
  if (content != nullptr) *content = nullptr;
  if (length != nullptr) *length = 0;
  if (url == nullptr || content == nullptr || length == nullptr) return hostkit::kHttpBadArgument;
  try {
    std::string body;
    hostkit::HttpTransport transport;
    const hostkit::HttpResult result = transport.Perform(url, nullptr, &body);
    if (result != hostkit::kHttpOk) return result;
    char* copy = static_cast<char*>(std::malloc(body.size() + 1));
    if (copy == nullptr) return hostkit::kHttpNoAnswer;
    std::memcpy(copy, body.data(), body.size());
    copy[body.size()] = '\0';
    *content = copy;
    *length = static_cast<uint32_t>(body.size());
    return hostkit::kHttpOk;
  } catch (...) {
    return hostkit::kHttpNoAnswer;
  }
}

void free_http_content_buf(char* content) {
  std::free(content);
}

int post_http_content(const char* url, const char* body) {
  if (url == nullptr || body == nullptr) return hostkit::kHttpBadArgument;
  try {
    hostkit::HttpTransport transport;
    return transport.Perform(url, body, nullptr);
  } catch (...) {
    return hostkit::kHttpNoAnswer;
  }
}

}  // extern "C"
