#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "support/scripted_server.h"

namespace strumio::test {

// The requests a scripted server received, in order of arrival, safe to fill from the
// connection threads while the test reads them.
class RequestRecorder {
 public:
  void Add(ScriptedRequest request);
  std::vector<ScriptedRequest> Requests() const;
  std::size_t Count() const;
  // True once at least count requests arrived; false when timeout passed first.
  bool WaitForCount(std::size_t count, std::chrono::milliseconds timeout) const;

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable added_;
  std::vector<ScriptedRequest> requests_;
};

// The bytes to send back for one request (status line, header and body).
using Responder = std::function<std::string(const ScriptedRequest&)>;

// A script that serves request after request on its connection (keep-alive), records
// each one and answers it, until the peer closes. recorder must outlive the server.
ScriptedServer::Script RecordAndAnswer(RequestRecorder& recorder, Responder respond);

// "HTTP/1.1 <status>" with a Content-Length header and body.
std::string HttpAnswer(std::string_view status, std::string_view body = {});

}  // namespace strumio::test
