#pragma once

#include <cstdint>

#include "framework/ikiv.h"
#include "framework/itimer_handler.h"
#include "platform/waitable.h"

namespace kiv {

class IEventHandler;
class IThreadHandler;

class IEventWaiter : public IKiv {
 public:
  // Receives the thread's queue messages; null removes it.
  virtual void SetMessageHandler(IThreadHandler* handler) = 0;
  // False, changing nothing, when the waiter is full or the event is registered already.
  virtual bool AddEvent(strumio::platform::Waitable* event, IEventHandler* handler) = 0;
  virtual bool RemoveEvent(IEventHandler* handler) = 0;
  // Serves events, messages and timers until nothing is left to wait for.
  virtual void Loop() = 0;
  // A timer whose OnTimer runs inside Loop on the calling thread; null on failure.
  virtual TimerHandle SetTimer(ITimerHandler* handler, uint32_t dueMs, uint32_t periodMs) = 0;
  // 1 when the timer was found and cancelled, 0 otherwise.
  virtual int32_t KillTimer(TimerHandle timer) = 0;
};

}  // namespace kiv
