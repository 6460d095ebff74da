#pragma once

#include <windows.h>

#include <cstdint>

namespace strumio::platform {

// A waitable timer's due time dueMs from now: negative, in 100 ns units. Zero means "at
// once", spelled as the smallest step so it still counts as relative.
inline LARGE_INTEGER RelativeDueTime(uint32_t dueMs) {
  LARGE_INTEGER due;
  due.QuadPart = dueMs == 0 ? -1 : -static_cast<LONGLONG>(dueMs) * 10000;
  return due;
}

}  // namespace strumio::platform
