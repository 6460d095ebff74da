#pragma once

#include <cstddef>
#include <memory>
#include <vector>

#include "framework/ievent_waiter.h"
#include "framework/kiv_class.h"
#include "platform/thread_timer.h"

namespace kiv {

// The event loop of one framework thread: registered events, the thread's queue and the
// timers it set, all served on that thread from one wait.
class CEventWaiter : public CKivClass<IEventWaiter> {
 public:
  // With the thread's queue this stays below the platform's 64 wait objects.
  static constexpr size_t kMaxEvents = 60;

  CEventWaiter() = default;
  // Cancels and frees the timers still set, so no routine can reach a freed record.
  ~CEventWaiter() override;

  // Inside Loop the object goes only once the current dispatch has returned.
  void Release() override;
  void SetMessageHandler(IThreadHandler* handler) override { messageHandler_ = handler; }
  bool AddEvent(strumio::platform::Waitable* event, IEventHandler* handler) override;
  bool RemoveEvent(IEventHandler* handler) override;
  void Loop() override;
  TimerHandle SetTimer(ITimerHandler* handler, uint32_t dueMs, uint32_t periodMs) override;
  int32_t KillTimer(TimerHandle timer) override;

  size_t EventCount() const { return events_.size(); }
  size_t TimerCount() const { return timers_.size(); }

 private:
  struct TimerRecord {
    strumio::platform::ThreadTimer timer;
    ITimerHandler* handler = nullptr;
  };
  // False when the loop must end because the waiter was released inside it.
  bool ServeOnce();

  std::vector<strumio::platform::Waitable*> events_;
  std::vector<IEventHandler*> handlers_;
  std::vector<std::unique_ptr<TimerRecord>> timers_;
  IThreadHandler* messageHandler_ = nullptr;
  int loopDepth_ = 0;
  bool released_ = false;
};

}  // namespace kiv
