/*
 * Builds the waits on poll(): a pass lists the descriptors of the objects, then the queue, then
 * the armed timers, and reads the results back by position. Readiness from poll() is only a hint,
 * so WaitForAny confirms it through TryAcquire and polls again with the time left when the signal
 * has gone. WaitForAll instead looks at all objects without blocking, and sleeps on the missing
 * ones between looks.
 */
#include "platform/wait.h"

#include <cerrno>
#include <chrono>
#include <memory>
#include <vector>

#include "platform/alert_context.h"
#include "platform/message_queue.h"

namespace strumio::platform {

namespace {

using Clock = std::chrono::steady_clock;

class Deadline {
 public:
  // For a negative timeout end_ is meaningless; both readers test infinite_ first.
  explicit Deadline(int timeoutMs)
      : infinite_(timeoutMs < 0), end_(Clock::now() + std::chrono::milliseconds(timeoutMs)) {}
  // Milliseconds left for poll(), rounded up so a wait never ends early.
  int Remaining() const {
    if (infinite_) return -1;
    // With 0.3 ms left this gives 1; rounding down would give 0 and make the caller spin through
    // the last fraction.
    auto left = std::chrono::ceil<std::chrono::milliseconds>(end_ - Clock::now()).count();
    return left > 0 ? static_cast<int>(left) : 0;
  }
  bool Passed() const { return !infinite_ && Clock::now() >= end_; }

 private:
  bool infinite_;
  Clock::time_point end_;
};

// poll() reports these three without being asked, so a broken or closed descriptor counts as ready
// instead of being waited on forever.
constexpr short kReadyMask = POLLERR | POLLHUP | POLLNVAL;

// The lists one wait fills, kept per thread so that a busy loop of waits allocates
// nothing; one set per nesting level, as a timer routine run by a wait may wait itself.
struct WaitLists {
  std::vector<pollfd> fds;
  std::vector<std::shared_ptr<ThreadTimer::Core>> timers;
};

class ScopedWaitLists {
 public:
  ScopedWaitLists() {
    // The pool grows only when nesting goes deeper than before on this thread. The unique_ptr
    // keeps each WaitLists at its address, so the references an outer wait holds survive that
    // growth.
    if (pool_.size() == depth_) pool_.push_back(std::make_unique<WaitLists>());
    lists_ = pool_[depth_++].get();
  }
  ~ScopedWaitLists() {
    lists_->timers.clear();  // no timer outlives its wait through this list
    --depth_;
  }
  ScopedWaitLists(const ScopedWaitLists&) = delete;
  ScopedWaitLists& operator=(const ScopedWaitLists&) = delete;
  WaitLists& operator*() { return *lists_; }

 private:
  static thread_local std::vector<std::unique_ptr<WaitLists>> pool_;
  static thread_local size_t depth_;
  WaitLists* lists_;
};

thread_local std::vector<std::unique_ptr<WaitLists>> ScopedWaitLists::pool_;
thread_local size_t ScopedWaitLists::depth_ = 0;

}  // namespace

int WaitForAny(std::span<Waitable* const> objects, int timeoutMs, WaitOptions options) {
  const size_t count = objects.size();
  MessageQueue* queue = options.queueInput ? &MessageQueue::ForCurrentThread() : nullptr;
  Deadline deadline(timeoutMs);
  ScopedWaitLists lists;
  std::vector<pollfd>& fds = (*lists).fds;
  std::vector<std::shared_ptr<ThreadTimer::Core>>& timers = (*lists).timers;
  for (;;) {
    fds.clear();
    for (Waitable* object : objects) {
      if (!object || object->WaitFd() < 0) return kWaitFailed;
      fds.push_back(pollfd{object->WaitFd(), object->WaitEvents(), 0});
    }
    if (queue) fds.push_back(pollfd{queue->WaitFd(), POLLIN, 0});
    // With 3 objects and a queue the timers start at index 4, and timers[i] belongs to fds[4 + i].
    const size_t timerBase = fds.size();
    if (options.alertable) {
      SnapshotArmedTimers(timers);
      for (const auto& timer : timers) fds.push_back(pollfd{TimerFd(*timer), POLLIN, 0});
    }

    int ready = ::poll(fds.data(), fds.size(), deadline.Remaining());
    if (ready < 0) {
      // A signal handler interrupted the poll; the next pass asks only for the time still left.
      if (errno == EINTR) continue;
      return kWaitFailed;
    }
    if (ready > 0) {
      bool ran = false;
      // Without alertable this list is empty, since the previous user of this level cleared it. A
      // routine that waits itself works on the next level, so fds and timers stay intact here.
      for (size_t i = 0; i < timers.size(); ++i) {
        if (fds[timerBase + i].revents & POLLIN) ran |= RunExpiredTimer(timers[i]);
      }
      if (ran) return kWaitTimerRan;
      for (size_t i = 0; i < count; ++i) {
        if (fds[i].revents & POLLNVAL) return kWaitFailed;
        // A failed TryAcquire means that the signal is gone; the search moves on to higher indexes
        // and, failing those, to another poll.
        if ((fds[i].revents & (fds[i].events | kReadyMask)) && objects[i]->TryAcquire())
          return static_cast<int>(i);
      }
      if (queue && (fds[count].revents & POLLIN) && !queue->Empty())
        return static_cast<int>(count);
    }
    // Checked after the results, so a timeout of 0 still makes one full look at the objects.
    if (deadline.Passed() || timeoutMs == 0) return kWaitTimeout;
  }
}

int WaitForOne(Waitable& object, int timeoutMs, bool alertable) {
  Waitable* objects[] = {&object};
  return WaitForAny(objects, timeoutMs, WaitOptions{false, alertable});
}

int WaitForAll(std::span<Waitable* const> objects, int timeoutMs) {
  Deadline deadline(timeoutMs);
  std::vector<pollfd> fds;
  for (;;) {
    fds.clear();
    for (Waitable* object : objects) {
      if (!object || object->WaitFd() < 0) return kWaitFailed;
      fds.push_back(pollfd{object->WaitFd(), object->WaitEvents(), 0});
    }
    // Poll until every descriptor is ready in the same pass.
    int ready = ::poll(fds.data(), fds.size(), 0);
    if (ready < 0 && errno != EINTR) return kWaitFailed;
    // An empty list matches as well, 0 ready of 0, so waiting for nothing succeeds at once.
    if (ready == static_cast<int>(fds.size())) {
      bool all = true;
      for (const pollfd& p : fds) {
        if (p.revents & POLLNVAL) return kWaitFailed;
        all &= (p.revents & (p.events | kReadyMask)) != 0;
      }
      if (all) {
        for (Waitable* object : objects) object->TryAcquire();
        return 0;
      }
    }
    if (deadline.Passed() || timeoutMs == 0) return kWaitTimeout;
    // Sleep until any not-ready descriptor changes, then look at all of them again.
    std::vector<pollfd> pending;
    // Ready descriptors are left out because they would end the blocking poll immediately and turn
    // the wait into a busy loop.
    for (const pollfd& p : fds) {
      if (!(p.revents & (p.events | kReadyMask))) pending.push_back(pollfd{p.fd, p.events, 0});
    }
    if (pending.empty()) continue;
    int r = ::poll(pending.data(), pending.size(), deadline.Remaining());
    if (r < 0 && errno != EINTR) return kWaitFailed;
  }
}

int SleepAlertable(int ms) {
  // With no objects only a routine or the deadline ends this wait; a negative ms sleeps until a
  // routine runs.
  int result = WaitForAny(std::span<Waitable* const>(), ms, WaitOptions{false, true});
  return result == kWaitTimerRan ? kWaitTimerRan : kWaitTimeout;
}

}  // namespace strumio::platform
