/*
 * Implements the timer as a non-blocking timerfd, whose unread expiry count serves as the signal:
 * reading it clears the signal, and polling leaves it set.
 */
#include "platform/waitable_timer.h"

#include <sys/timerfd.h>

#include "platform/timer_spec.h"

namespace strumio::platform {

WaitableTimer::WaitableTimer(bool manualReset)
    : fd_(::timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC | TFD_NONBLOCK)),
      manualReset_(manualReset) {}

WaitableTimer::~WaitableTimer() = default;

bool WaitableTimer::Valid() const { return fd_.Valid(); }

void WaitableTimer::Drain() {
  // The value is discarded; with no expiry pending the read fails at once instead of blocking.
  uint64_t expirations;
  [[maybe_unused]] ssize_t n = ::read(fd_.Get(), &expirations, sizeof expirations);
}

bool WaitableTimer::Set(uint32_t dueMs, uint32_t periodMs) {
  if (!Valid()) return false;
  // Disarm first so an expiry of the previous setting cannot linger as a signal.
  itimerspec off{};
  ::timerfd_settime(fd_.Get(), 0, &off, nullptr);
  Drain();
  itimerspec spec = TimerSpec(dueMs, periodMs);
  return ::timerfd_settime(fd_.Get(), 0, &spec, nullptr) == 0;
}

bool WaitableTimer::Cancel() {
  if (!Valid()) return false;
  itimerspec off{};
  bool ok = ::timerfd_settime(fd_.Get(), 0, &off, nullptr) == 0;
  Drain();
  return ok;
}

bool WaitableTimer::TryAcquire() {
  // Looking without reading keeps the timer signalled for other waiters until Set or Cancel drains
  // it.
  if (manualReset_) {
    pollfd p{fd_.Get(), POLLIN, 0};
    return ::poll(&p, 1, 0) == 1;
  }
  // Several missed expiries come back as one count, so they make one signal. Of two competing
  // waiters, the second finds nothing to read and gets false.
  uint64_t expirations;
  return ::read(fd_.Get(), &expirations, sizeof expirations) == sizeof expirations;
}

}  // namespace strumio::platform
