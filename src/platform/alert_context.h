#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/thread_timer.h"

namespace strumio::platform {

// The armed thread timers of one thread, polled by that thread's alertable waits.
struct AlertContext {
  std::mutex lock;
  std::condition_variable idle;  // a routine finished
  std::vector<std::shared_ptr<ThreadTimer::Core>> armed;
  uint32_t owner = 0;
};

// The calling thread's context, created on first use.
const std::shared_ptr<AlertContext>& CurrentAlertContext();

// The armed timers of the calling thread, to be polled, into a list the caller keeps.
void SnapshotArmedTimers(std::vector<std::shared_ptr<ThreadTimer::Core>>& into);
int TimerFd(const ThreadTimer::Core& core);
// Runs the routine of a timer whose descriptor poll() reported; true when it ran.
bool RunExpiredTimer(const std::shared_ptr<ThreadTimer::Core>& core);

}  // namespace strumio::platform
