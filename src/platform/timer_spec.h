#pragma once

#include <sys/timerfd.h>

#include <cstdint>

namespace strumio::platform {

// A relative timerfd setting. A zero first expiry means "at once", which timerfd spells
// as the smallest non-zero time because zero disarms.
inline itimerspec TimerSpec(uint32_t dueMs, uint32_t periodMs) {
  itimerspec spec{};
  spec.it_value.tv_sec = dueMs / 1000;
  spec.it_value.tv_nsec = static_cast<long>(dueMs % 1000) * 1000000L;
  if (dueMs == 0) spec.it_value.tv_nsec = 1;
  spec.it_interval.tv_sec = periodMs / 1000;
  spec.it_interval.tv_nsec = static_cast<long>(periodMs % 1000) * 1000000L;
  return spec;
}

}  // namespace strumio::platform
