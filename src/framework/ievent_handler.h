#pragma once

#include "framework/ikiv.h"

namespace kiv {

class IEventHandler : public IKiv {
 public:
  // Its event was signalled; runs on the event waiter's thread.
  virtual void OnEvent() = 0;
};

}  // namespace kiv
