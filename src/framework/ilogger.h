#pragma once

#include <cstdint>

#include "framework/ikiv.h"

namespace kiv {

class ILogger : public IKiv {
 public:
  // One line: time stamp, context, the writing thread's name and the message.
  virtual void Log(const char* context, int32_t unused, const char* message) = 0;
};

}  // namespace kiv
