#include <windows.h>

#include <chrono>
#include <vector>

#include "platform/alert_win32.h"
#include "platform/wait.h"

namespace strumio::platform {

namespace {

DWORD Timeout(int timeoutMs) { return timeoutMs < 0 ? INFINITE : static_cast<DWORD>(timeoutMs); }

bool Handles(std::span<Waitable* const> objects, size_t room, std::vector<HANDLE>& out) {
  if (objects.size() > room) return false;
  out.clear();
  for (Waitable* object : objects) {
    HANDLE handle = object ? static_cast<HANDLE>(object->WaitHandle()) : nullptr;
    if (!handle) return false;
    out.push_back(handle);
  }
  return true;
}

// The system's results already are ours (an index, 258 for a time-out, 192 for a routine
// run); only an object's signal still passes through its TryAcquire.
int Result(DWORD result, std::span<Waitable* const> objects, bool withQueue) {
  size_t count = objects.size();
  if (result < WAIT_OBJECT_0 + count) {
    size_t index = result - WAIT_OBJECT_0;
    return objects[index]->TryAcquire() ? static_cast<int>(index) : kWaitFailed;
  }
  if (withQueue && result == WAIT_OBJECT_0 + count) return static_cast<int>(count);
  if (result == WAIT_TIMEOUT) return kWaitTimeout;
  if (result == WAIT_IO_COMPLETION) return kWaitTimerRan;
  return kWaitFailed;
}

// One wait of the system; completion routines other than timer routines may end it.
int WaitOnce(std::span<Waitable* const> objects, int timeoutMs, WaitOptions options) {
  std::vector<HANDLE> handles;
  if (options.queueInput) {
    if (!Handles(objects, MAXIMUM_WAIT_OBJECTS - 1, handles)) return kWaitFailed;
    // Makes sure the thread has a queue; messages posted before now count too.
    MSG peek;
    ::PeekMessageW(&peek, nullptr, 0, 0, PM_NOREMOVE);
    DWORD flags = MWMO_INPUTAVAILABLE | (options.alertable ? MWMO_ALERTABLE : 0);
    DWORD result = ::MsgWaitForMultipleObjectsEx(static_cast<DWORD>(handles.size()), handles.data(),
                                                 Timeout(timeoutMs), QS_ALLPOSTMESSAGE, flags);
    return Result(result, objects, true);
  }
  if (!Handles(objects, MAXIMUM_WAIT_OBJECTS, handles)) return kWaitFailed;
  if (handles.empty()) {
    DWORD slept = ::SleepEx(Timeout(timeoutMs), options.alertable);
    return slept == WAIT_IO_COMPLETION ? kWaitTimerRan : kWaitTimeout;
  }
  DWORD result = ::WaitForMultipleObjectsEx(static_cast<DWORD>(handles.size()), handles.data(),
                                            FALSE, Timeout(timeoutMs), options.alertable);
  return Result(result, objects, false);
}

}  // namespace

namespace {
// Milliseconds from now to deadline, rounded up so that a wait never ends before it.
int Left(std::chrono::steady_clock::time_point deadline) {
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline -
                                                                 std::chrono::steady_clock::now());
  return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}
}  // namespace

// The system's time-outs run on a coarse tick and may end a little early: a time-out is
// measured on the steady clock and, before the deadline, waited out again. So is a
// completion routine that was not a live timer's.
int WaitForAny(std::span<Waitable* const> objects, int timeoutMs, WaitOptions options) {
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs > 0 ? timeoutMs : 0);
  for (;;) {
    const uint64_t ran = TimerRoutinesRun();
    // The system prefers signalled objects to queued routines; ours are due first.
    if (options.alertable && ::SleepEx(0, TRUE) == WAIT_IO_COMPLETION && TimerRoutinesRun() != ran)
      return kWaitTimerRan;
    const int left = timeoutMs > 0 ? Left(deadline) : timeoutMs;
    const int result = WaitOnce(objects, left, options);
    if (result == kWaitTimeout) {
      if (timeoutMs > 0 && Left(deadline) > 0) continue;
      return result;
    }
    if (result != kWaitTimerRan || TimerRoutinesRun() != ran) return result;
    if (timeoutMs >= 0 && Left(deadline) == 0) return kWaitTimeout;
  }
}

int WaitForOne(Waitable& object, int timeoutMs, bool alertable) {
  Waitable* one = &object;
  WaitOptions options;
  options.alertable = alertable;
  return WaitForAny(std::span<Waitable* const>(&one, 1), timeoutMs, options);
}

int WaitForAll(std::span<Waitable* const> objects, int timeoutMs) {
  std::vector<HANDLE> handles;
  if (!Handles(objects, MAXIMUM_WAIT_OBJECTS, handles)) return kWaitFailed;
  if (handles.empty()) return 0;  // nothing to wait for is all signalled
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs > 0 ? timeoutMs : 0);
  for (;;) {
    const DWORD result = ::WaitForMultipleObjects(static_cast<DWORD>(handles.size()),
                                                  handles.data(), TRUE,
                                                  Timeout(timeoutMs > 0 ? Left(deadline) : timeoutMs));
    if (result < WAIT_OBJECT_0 + handles.size()) return 0;
    if (result != WAIT_TIMEOUT) return kWaitFailed;
    if (timeoutMs <= 0 || Left(deadline) == 0) return kWaitTimeout;
  }
}

int SleepAlertable(int ms) {
  WaitOptions options;
  options.alertable = true;
  return WaitForAny(std::span<Waitable* const>(), ms, options);
}

}  // namespace strumio::platform
