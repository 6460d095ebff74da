#pragma once

#include "framework/ikiv.h"

namespace kiv {

// Opaque handle of one timer of an event waiter.
using TimerHandle = const void*;

class ITimerHandler : public IKiv {
 public:
  // The timer expired; runs on the thread that set it, inside its event loop.
  virtual void OnTimer(TimerHandle timer) = 0;
};

}  // namespace kiv
