#include <windows.h>

#include "platform/waitable_timer.h"
#include "platform/win32_time.h"

namespace strumio::platform {

WaitableTimer::WaitableTimer(bool manualReset)
    : handle_(::CreateWaitableTimerW(nullptr, manualReset, nullptr)), manualReset_(manualReset) {}

WaitableTimer::~WaitableTimer() {
  if (handle_) ::CloseHandle(handle_);
}

bool WaitableTimer::Valid() const { return handle_ != nullptr; }

bool WaitableTimer::Set(uint32_t dueMs, uint32_t periodMs) {
  if (!Valid()) return false;
  // Setting makes the timer unsignalled: no expiry of the previous setting lingers.
  LARGE_INTEGER due = RelativeDueTime(dueMs);
  return ::SetWaitableTimer(handle_, &due, static_cast<LONG>(periodMs), nullptr, nullptr, FALSE);
}

bool WaitableTimer::Cancel() {
  if (!Valid()) return false;
  // Cancelling alone leaves a signalled timer signalled; setting it far ahead first clears
  // the signal, as on Linux.
  LARGE_INTEGER later = RelativeDueTime(0x7fffffffu);
  ::SetWaitableTimer(handle_, &later, 0, nullptr, nullptr, FALSE);
  return ::CancelWaitableTimer(handle_);
}

// The wait took the signal already.
bool WaitableTimer::TryAcquire() { return Valid(); }

}  // namespace strumio::platform
