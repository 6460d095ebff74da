#pragma once

#include <cstdint>
#include <functional>
#include <memory>

namespace strumio::platform {

// A timer bound to the thread that created it. Its routine runs on that thread only, and
// only inside one of that thread's alertable waits (WaitOptions::alertable, SleepAlertable),
// which then returns kWaitTimerRan. Expiries while the thread is busy elsewhere are
// delivered at its next alertable wait. After Cancel (or destruction) returns, the routine
// does not start again; from another thread, Cancel also waits for a run in progress.
class ThreadTimer {
 public:
  ThreadTimer();
  ~ThreadTimer();
  ThreadTimer(const ThreadTimer&) = delete;
  ThreadTimer& operator=(const ThreadTimer&) = delete;

  bool Valid() const;
  // First expiry dueMs from now (0: at once), then every periodMs (0: once).
  bool Set(uint32_t dueMs, uint32_t periodMs, std::function<void()> routine);
  bool Cancel();

  struct Core;

 private:
  std::shared_ptr<Core> core_;
};

}  // namespace strumio::platform
