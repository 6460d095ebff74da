/*
 * Runs timer routines on timerfd descriptors, tied to the thread that constructed the timer. Set
 * arms the descriptor and lists the core in that thread's AlertContext; SnapshotArmedTimers copies
 * the calling thread's list, and RunExpiredTimer takes an expiry and calls the routine with the
 * lock released. The context's lock guards the list and each core's flags and routine, while idle
 * tells a waiting Cancel that a routine has ended.
 */
#include "platform/thread_timer.h"

#include <sys/timerfd.h>

#include <algorithm>

#include "platform/alert_context.h"
#include "platform/file_descriptor.h"
#include "platform/system.h"
#include "platform/timer_spec.h"

namespace strumio::platform {

// Shared, so a snapshot keeps the core and its descriptor alive after the ThreadTimer is gone.
struct ThreadTimer::Core {
  FileDescriptor fd;
  std::shared_ptr<AlertContext> context;
  std::function<void()> routine;
  bool armed = false;
  bool periodic = false;
  bool running = false;
};

namespace {

// Stops the timer before draining it, so no new expiry can follow the read. The descriptor is
// non-blocking: with nothing to drain, the read returns at once.
void Disarm(ThreadTimer::Core& core) {
  itimerspec off{};
  ::timerfd_settime(core.fd.Get(), 0, &off, nullptr);
  uint64_t expirations;
  [[maybe_unused]] ssize_t n = ::read(core.fd.Get(), &expirations, sizeof expirations);
}

void Unlist(AlertContext& context, const ThreadTimer::Core* core) {
  auto& armed = context.armed;
  armed.erase(std::remove_if(armed.begin(), armed.end(),
                             [core](const auto& entry) { return entry.get() == core; }),
              armed.end());
}

}  // namespace

const std::shared_ptr<AlertContext>& CurrentAlertContext() {
  thread_local std::shared_ptr<AlertContext> context = [] {
    auto created = std::make_shared<AlertContext>();
    created->owner = CurrentThreadId();
    return created;
  }();
  return context;
}

void SnapshotArmedTimers(std::vector<std::shared_ptr<ThreadTimer::Core>>& into) {
  AlertContext& context = *CurrentAlertContext();
  std::lock_guard guard(context.lock);
  into.assign(context.armed.begin(), context.armed.end());
}

int TimerFd(const ThreadTimer::Core& core) { return core.fd.Get(); }

bool RunExpiredTimer(const std::shared_ptr<ThreadTimer::Core>& core) {
  AlertContext& context = *core->context;
  std::function<void()> routine;
  {
    std::lock_guard guard(context.lock);
    if (!core->armed) return false;  // cancelled after the poll saw it
    uint64_t expirations = 0;
    // Fails when the timer was set again after the poll and is not yet due. Several missed periods
    // arrive as one count and cause one call.
    if (::read(core->fd.Get(), &expirations, sizeof expirations) != sizeof expirations)
      return false;
    // A one-shot leaves the list before its routine runs, so a Set inside the routine lists it
    // afresh and is not undone afterwards.
    if (!core->periodic) {
      core->armed = false;
      Unlist(context, core.get());
    }
    routine = core->routine;  // a copy: the routine may set its own timer again
    core->running = true;
  }
  try {
    if (routine) routine();
  } catch (...) {
    // A routine's failure must not unwind through the waiting thread's wait.
  }
  {
    std::lock_guard guard(context.lock);
    core->running = false;
  }
  context.idle.notify_all();
  return true;
}

ThreadTimer::ThreadTimer() : core_(std::make_shared<Core>()) {
  core_->fd.Reset(::timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC | TFD_NONBLOCK));
  core_->context = CurrentAlertContext();
}

ThreadTimer::~ThreadTimer() { Cancel(); }

bool ThreadTimer::Valid() const { return core_->fd.Valid(); }

bool ThreadTimer::Set(uint32_t dueMs, uint32_t periodMs, std::function<void()> routine) {
  if (!Valid()) return false;
  AlertContext& context = *core_->context;
  std::lock_guard guard(context.lock);
  Disarm(*core_);
  core_->routine = std::move(routine);
  core_->periodic = periodMs != 0;
  itimerspec spec = TimerSpec(dueMs, periodMs);
  // The earlier setting is already disarmed here, so a failure must also take the core off the
  // list.
  if (::timerfd_settime(core_->fd.Get(), 0, &spec, nullptr) != 0) {
    core_->armed = false;
    Unlist(context, core_.get());
    return false;
  }
  // A core already armed is already listed; adding it again would duplicate it in snapshots.
  if (!core_->armed) context.armed.push_back(core_);
  core_->armed = true;
  return true;
}

// Called off the owner thread, this blocks while the routine runs, so the caller must not hold a
// lock the routine needs.
bool ThreadTimer::Cancel() {
  if (!Valid()) return false;
  AlertContext& context = *core_->context;
  std::unique_lock guard(context.lock);
  Disarm(*core_);
  core_->armed = false;
  Unlist(context, core_.get());
  // The owner may cancel from inside the routine; anyone else waits for it to finish.
  if (CurrentThreadId() != context.owner)
    context.idle.wait(guard, [this] { return !core_->running; });
  return true;
}

}  // namespace strumio::platform
