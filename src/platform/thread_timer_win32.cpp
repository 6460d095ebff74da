#include <windows.h>

#include <condition_variable>
#include <mutex>
#include <unordered_map>
#include <utility>

#include "platform/alert_win32.h"
#include "platform/thread_timer.h"
#include "platform/win32_time.h"

namespace strumio::platform {

// A waitable timer whose completion routine the system queues to the thread that set it;
// the routine runs inside that thread's alertable waits.
struct ThreadTimer::Core {
  HANDLE handle = nullptr;
  DWORD owner = 0;
  std::mutex lock;
  std::condition_variable idle;  // the routine finished
  std::function<void()> routine;
  uintptr_t setting = 0;  // which Set the queued routines belong to; 0: not armed
  bool periodic = false;
  bool running = false;
};

namespace {

// A queued routine carries the number of its setting, never a pointer: it may still be
// queued after its timer was cancelled or destroyed, and then finds nothing here.
struct Settings {
  std::mutex lock;
  uintptr_t last = 0;
  std::unordered_map<uintptr_t, std::weak_ptr<ThreadTimer::Core>> cores;
};

Settings& AllSettings() {
  static Settings* settings = new Settings;  // routines may run while statics go away
  return *settings;
}

thread_local uint64_t routinesRun = 0;

void Forget(uintptr_t setting) {
  if (setting == 0) return;
  Settings& all = AllSettings();
  std::lock_guard guard(all.lock);
  all.cores.erase(setting);
}

void CALLBACK Expired(LPVOID argument, DWORD, DWORD) {
  auto setting = reinterpret_cast<uintptr_t>(argument);
  std::shared_ptr<ThreadTimer::Core> core;
  {
    Settings& all = AllSettings();
    std::lock_guard guard(all.lock);
    auto it = all.cores.find(setting);
    if (it != all.cores.end()) core = it->second.lock();
  }
  if (!core) return;
  std::function<void()> routine;
  {
    std::lock_guard guard(core->lock);
    if (core->setting != setting) return;  // cancelled or set again since
    if (!core->periodic) core->setting = 0;
    routine = core->routine;  // a copy: the routine may set its own timer again
    core->running = true;
  }
  if (!core->periodic) Forget(setting);
  ++routinesRun;
  try {
    if (routine) routine();
  } catch (...) {
    // A routine's failure must not unwind through the waiting thread's wait.
  }
  {
    std::lock_guard guard(core->lock);
    core->running = false;
  }
  core->idle.notify_all();
}

}  // namespace

uint64_t TimerRoutinesRun() { return routinesRun; }

ThreadTimer::ThreadTimer() : core_(std::make_shared<Core>()) {
  core_->handle = ::CreateWaitableTimerW(nullptr, FALSE, nullptr);
  core_->owner = ::GetCurrentThreadId();
}

ThreadTimer::~ThreadTimer() {
  Cancel();
  if (core_->handle) ::CloseHandle(core_->handle);
}

bool ThreadTimer::Valid() const { return core_->handle != nullptr; }

bool ThreadTimer::Set(uint32_t dueMs, uint32_t periodMs, std::function<void()> routine) {
  if (!Valid()) return false;
  uintptr_t setting;
  {
    Settings& all = AllSettings();
    std::lock_guard guard(all.lock);
    do setting = ++all.last;
    while (setting == 0);
    all.cores[setting] = core_;
  }
  uintptr_t previous;
  {
    std::lock_guard guard(core_->lock);
    previous = core_->setting;
    core_->routine = std::move(routine);
    core_->periodic = periodMs != 0;
    core_->setting = setting;
  }
  Forget(previous);
  LARGE_INTEGER due = RelativeDueTime(dueMs);
  if (!::SetWaitableTimer(core_->handle, &due, static_cast<LONG>(periodMs), Expired,
                          reinterpret_cast<LPVOID>(setting), FALSE)) {
    Cancel();
    return false;
  }
  return true;
}

bool ThreadTimer::Cancel() {
  if (!Valid()) return false;
  ::CancelWaitableTimer(core_->handle);
  std::unique_lock guard(core_->lock);
  uintptr_t setting = std::exchange(core_->setting, 0);
  // The owner may cancel from inside the routine; anyone else waits for it to finish.
  if (::GetCurrentThreadId() != core_->owner) core_->idle.wait(guard, [this] { return !core_->running; });
  guard.unlock();
  Forget(setting);
  return true;
}

}  // namespace strumio::platform
