#include <windows.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <mutex>

#include "platform/interrupt.h"

namespace strumio::platform {

namespace {

std::atomic<bool> interrupted{false};
// Manual-reset: stays signalled for every waiter until ClearInterrupt.
HANDLE wake = nullptr;

void Note() {
  interrupted.store(true);
  if (wake) ::SetEvent(wake);
}

// Runs on a thread of the system's; returning TRUE keeps the process alive. (For the
// close event the system ends the process a few seconds later all the same.)
BOOL WINAPI OnConsoleEvent(DWORD type) {
  switch (type) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
    case CTRL_CLOSE_EVENT:
      Note();
      return TRUE;
    default:
      return FALSE;
  }
}

// The C runtime's signals, which raise() sends; the runtime resets the handler each time.
void OnSignal(int number) {
  std::signal(number, OnSignal);
  Note();
}

}  // namespace

void CatchInterrupts() {
  static std::once_flag once;
  std::call_once(once, [] {
    wake = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
    ::SetConsoleCtrlHandler(OnConsoleEvent, TRUE);
    std::signal(SIGINT, OnSignal);
    std::signal(SIGTERM, OnSignal);
  });
}

bool Interrupted() { return interrupted.load(); }

bool WaitForInterrupt(int timeoutMs) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    if (interrupted.load()) return true;
    DWORD left = INFINITE;
    if (timeoutMs >= 0) {
      const auto rest = std::chrono::ceil<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (rest.count() <= 0) return false;
      left = static_cast<DWORD>(rest.count());
    }
    // The system's time-out may end a tick early; the loop waits out the rest.
    if (wake)
      ::WaitForSingleObject(wake, left);
    else
      ::Sleep(left);
  }
}

void ClearInterrupt() {
  interrupted.store(false);
  if (wake) ::ResetEvent(wake);
}

}  // namespace strumio::platform
