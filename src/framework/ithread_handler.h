#pragma once

#include <cstdint>

#include "framework/ikiv.h"

namespace kiv {

// Supplies a framework thread's body and receives its messages.
class IThreadHandler : public IKiv {
 public:
  // The thread's body, called once on the new thread; its result is the thread's result.
  virtual int32_t Run() = 0;
  // One message of the thread's queue; the result matters only to Call.
  virtual int32_t OnMessage(uint32_t message, uintptr_t wParam, intptr_t lParam) = 0;
};

}  // namespace kiv
