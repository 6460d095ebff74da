#include "framework/event_waiter.h"

#include <algorithm>

#include "framework/ievent_handler.h"
#include "framework/ithread_handler.h"
#include "platform/message_queue.h"
#include "platform/wait.h"

namespace kiv {

namespace platform = strumio::platform;

CEventWaiter::~CEventWaiter() = default;

void CEventWaiter::Release() {
  if (loopDepth_ > 0) {
    released_ = true;
    return;
  }
  delete this;
}

bool CEventWaiter::AddEvent(platform::Waitable* event, IEventHandler* handler) {
  if (!event || events_.size() >= kMaxEvents) return false;
  if (std::find(events_.begin(), events_.end(), event) != events_.end()) return false;
  events_.push_back(event);
  handlers_.push_back(handler);
  return true;
}

bool CEventWaiter::RemoveEvent(IEventHandler* handler) {
  auto it = std::find(handlers_.begin(), handlers_.end(), handler);
  if (it == handlers_.end()) return false;
  const auto index = it - handlers_.begin();
  handlers_.erase(it);
  events_.erase(events_.begin() + index);
  return true;
}

void CEventWaiter::Loop() {
  ++loopDepth_;
  bool go = true;
  while (go && !released_) go = ServeOnce();
  if (--loopDepth_ == 0 && released_) delete this;
}

bool CEventWaiter::ServeOnce() {
  platform::Message message;
  if (events_.empty()) {
    if (!messageHandler_) return false;
    // Not alertable: timers wait until an event is registered again.
    platform::MessageQueue::ForCurrentThread().Get(message);
    messageHandler_->OnMessage(message.message, message.wParam, message.lParam);
    return true;
  }

  const int result =
      platform::WaitForAny(events_, platform::kInfinite, platform::WaitOptions{true, true});
  if (result < 0 || result >= 64) return true;  // a timer routine ran, or the wait failed
  const size_t index = static_cast<size_t>(result);
  if (index == events_.size()) {
    if (platform::MessageQueue::ForCurrentThread().Peek(message, true) && messageHandler_)
      messageHandler_->OnMessage(message.message, message.wParam, message.lParam);
    return true;
  }
  if (index > events_.size()) return true;

  platform::Waitable* event = events_[index];
  IEventHandler* handler = handlers_[index];
  if (!handler) return true;
  handler->OnEvent();
  // The wait reports the lowest signalled index: moving the served event behind the
  // others gives every event its turn. A handler that removed itself stays removed.
  if (!released_ && RemoveEvent(handler)) AddEvent(event, handler);
  return true;
}

TimerHandle CEventWaiter::SetTimer(ITimerHandler* handler, uint32_t dueMs, uint32_t periodMs) {
  auto record = std::make_unique<TimerRecord>();
  if (!record->timer.Valid()) return nullptr;
  record->handler = handler;
  TimerRecord* raw = record.get();
  timers_.push_back(std::move(record));
  const bool armed = raw->timer.Set(dueMs, periodMs, [raw] {
    // Read both first: OnTimer may kill this very timer and free the record.
    ITimerHandler* target = raw->handler;
    TimerHandle handle = &raw->timer;
    if (target) target->OnTimer(handle);
  });
  if (!armed) {
    timers_.pop_back();
    return nullptr;
  }
  return &raw->timer;
}

int32_t CEventWaiter::KillTimer(TimerHandle timer) {
  auto it = std::find_if(timers_.begin(), timers_.end(),
                         [timer](const auto& record) { return &record->timer == timer; });
  // A handle this waiter never made cannot be touched safely.
  if (it == timers_.end()) return 0;
  const bool cancelled = (*it)->timer.Cancel();
  timers_.erase(it);
  return cancelled ? 1 : 0;
}

}  // namespace kiv
