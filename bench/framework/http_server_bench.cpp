// Requests per second and latency of the embedded HTTP server under wrk, on loopback, for
// a handler that answers a 100-byte body on a kept-alive connection.
//
//   bench_http_server [seconds=3] [connections=16] [threads=2]
//
// wrk runs as a child for the given seconds; the child is killed by its PID if it has not
// ended 30 s after that.
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "framework/http_server.h"
#include "framework/ihttp_handler.h"
#include "framework/thread_manager.h"
#include "platform/system.h"

namespace {

class HundredBytes : public kiv::IHttpHandler {
 public:
  void Release() override { delete this; }
  int32_t OnRequest(kiv::IHttpRequest*, int socket) override {
    static const std::string reply =
        "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 100\r\n\r\n" +
        std::string(100, 'k');
    size_t sent = 0;
    while (sent < reply.size()) {
      const ssize_t n = ::send(socket, reply.data() + sent, reply.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) return -1;  // declined: the server closes the connection
      sent += static_cast<size_t>(n);
    }
    return kiv::kRequestAnswered;
  }
};

// Runs wrk and returns its output, or empty text when it could not run.
std::string RunWrk(int port, int seconds, int connections, int threads) {
  int out[2];
  if (::pipe(out) != 0) return {};
  const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/";
  const std::string t = "-t" + std::to_string(threads), c = "-c" + std::to_string(connections),
                    d = "-d" + std::to_string(seconds) + "s";
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(out[1], STDOUT_FILENO);
    ::close(out[0]);
    ::execl("/usr/bin/wrk", "wrk", t.c_str(), c.c_str(), d.c_str(), "--latency", url.c_str(),
            static_cast<char*>(nullptr));
    std::_Exit(127);
  }
  ::close(out[1]);
  if (pid < 0) return {};
  std::string text;
  char buffer[4096];
  const uint32_t start = strumio::platform::TickCount();
  for (;;) {
    const ssize_t got = ::read(out[0], buffer, sizeof buffer);
    if (got <= 0) break;
    text.append(buffer, got);
    if (strumio::platform::TicksSince(start) > static_cast<uint32_t>(seconds + 30) * 1000) {
      ::kill(pid, SIGKILL);
      break;
    }
  }
  ::close(out[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  return text;
}

std::string LineWith(const std::string& text, const std::string& key) {
  const size_t at = text.find(key);
  if (at == std::string::npos) return "(missing)";
  const size_t end = text.find('\n', at);
  return text.substr(at, end - at);
}

}  // namespace

int main(int argc, char** argv) {
  const int seconds = argc > 1 ? std::atoi(argv[1]) : 3;
  const int connections = argc > 2 ? std::atoi(argv[2]) : 16;
  const int threads = argc > 3 ? std::atoi(argv[3]) : 2;
  if (::access("/usr/bin/wrk", X_OK) != 0) {
    std::fprintf(stderr, "wrk is not installed\n");
    return 1;
  }
  auto* manager = new kiv::CThreadManager("null");
  auto* server = new kiv::HttpServer;
  server->AddHandler(new HundredBytes);
  if (!server->Start(manager, 0)) {
    std::fprintf(stderr, "the server did not start\n");
    return 1;
  }
  const std::string report = RunWrk(server->GetPort(), seconds, connections, threads);
  server->Release();
  manager->Release();
  if (report.empty()) {
    std::fprintf(stderr, "wrk did not run\n");
    return 1;
  }
  std::printf("%s\n", report.c_str());
  std::printf("summary: %s | p99 %s\n", LineWith(report, "Requests/sec").c_str(),
              LineWith(report, "99%").c_str());
  return 0;
}
