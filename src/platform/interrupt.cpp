#include "platform/interrupt.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <mutex>

namespace strumio::platform {

namespace {

std::atomic<bool> interrupted{false};
// The handler writes a byte here: a write is safe in a signal handler, and a pipe wakes
// every thread polling its reading end.
int wakeRead = -1;
int wakeWrite = -1;

void OnSignal(int) {
  const int saved = errno;
  interrupted.store(true);
  const char byte = 1;
  [[maybe_unused]] const ssize_t n = ::write(wakeWrite, &byte, 1);
  errno = saved;
}

}  // namespace

void CatchInterrupts() {
  static std::once_flag once;
  std::call_once(once, [] {
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC | O_NONBLOCK) != 0) return;
    wakeRead = ends[0];
    wakeWrite = ends[1];
    struct sigaction action {};
    action.sa_handler = OnSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    ::sigaction(SIGINT, &action, nullptr);
    ::sigaction(SIGTERM, &action, nullptr);
  });
}

bool Interrupted() { return interrupted.load(); }

bool WaitForInterrupt(int timeoutMs) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    if (interrupted.load()) return true;
    int left = -1;
    if (timeoutMs >= 0) {
      const auto rest = std::chrono::ceil<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (rest.count() <= 0) return false;
      left = static_cast<int>(rest.count());
    }
    // The byte stays in the pipe, so that every waiter sees it; ClearInterrupt drains it.
    pollfd watched{wakeRead, POLLIN, 0};
    if (wakeRead < 0) {
      ::poll(nullptr, 0, left);
      continue;
    }
    ::poll(&watched, 1, left);
  }
}

void ClearInterrupt() {
  interrupted.store(false);
  char bytes[64];
  while (wakeRead >= 0 && ::read(wakeRead, bytes, sizeof bytes) > 0) {
  }
}

}  // namespace strumio::platform
