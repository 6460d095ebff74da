/*
 * Collects the requests that connection threads read and lets the test wait for them, with one
 * mutex guarding the list and a condition variable announcing each addition.
 */
#include "support/request_recorder.h"

namespace strumio::test {

void RequestRecorder::Add(ScriptedRequest request) {
  {
    std::lock_guard lock(mutex_);
    requests_.push_back(std::move(request));
  }
  // Notified after the lock is released, so a woken waiter does not run straight into a held
  // mutex.
  added_.notify_all();
}

std::vector<ScriptedRequest> RequestRecorder::Requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

std::size_t RequestRecorder::Count() const {
  std::lock_guard lock(mutex_);
  return requests_.size();
}

bool RequestRecorder::WaitForCount(std::size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  return added_.wait_for(lock, timeout, [&] { return requests_.size() >= count; });
}

ScriptedServer::Script RecordAndAnswer(RequestRecorder& recorder, Responder respond) {
  return [&recorder, respond = std::move(respond)](int fd) {
    while (std::optional<ScriptedRequest> request = ReadRequest(fd)) {
      // The answer is computed first because the next line moves the request away. Recording comes
      // before sending, so a client that has its answer can rely on its request being counted.
      const std::string answer = respond(*request);
      recorder.Add(std::move(*request));
      if (!SendAll(fd, answer)) return;
    }
  };
}

std::string HttpAnswer(std::string_view status, std::string_view body) {
  std::string answer = "HTTP/1.1 ";
  answer += status;
  answer += "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n";
  answer += body;
  return answer;
}

}  // namespace strumio::test
