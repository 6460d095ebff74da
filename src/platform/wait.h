#pragma once

#include <cstdint>
#include <initializer_list>
#include <span>

#include "platform/waitable.h"

namespace strumio::platform {

inline constexpr int kInfinite = -1;

// Wait results other than an index. Indexes are below 64; these are not.
inline constexpr int kWaitTimeout = 258;
inline constexpr int kWaitTimerRan = 192;  // a thread timer routine ran (alertable waits)
inline constexpr int kWaitFailed = -1;

struct WaitOptions {
  // Also return, with the index equal to the number of objects, while the calling thread's
  // message queue holds a message (the queue is created when missing).
  bool queueInput = false;
  // Run the calling thread's due timer routines and return kWaitTimerRan.
  bool alertable = false;
};

// Waits until one object is signalled; returns the lowest signalled index, taking only
// that object's signal. Due timer routines (alertable) come before objects, objects before
// queue input.
int WaitForAny(std::span<Waitable* const> objects, int timeoutMs, WaitOptions options = {});
inline int WaitForAny(std::initializer_list<Waitable*> objects, int timeoutMs,
                      WaitOptions options = {}) {
  return WaitForAny(std::span<Waitable* const>(objects.begin(), objects.size()), timeoutMs,
                    options);
}

// 0 when signalled, kWaitTimeout, kWaitTimerRan (alertable) or kWaitFailed.
int WaitForOne(Waitable& object, int timeoutMs, bool alertable = false);

// Waits until every object is signalled at the same time; 0, kWaitTimeout or kWaitFailed.
// Signals of auto-reset objects are taken once all were seen signalled together.
int WaitForAll(std::span<Waitable* const> objects, int timeoutMs);
inline int WaitForAll(std::initializer_list<Waitable*> objects, int timeoutMs) {
  return WaitForAll(std::span<Waitable* const>(objects.begin(), objects.size()), timeoutMs);
}

// Sleeps up to ms, running due thread timer routines; kWaitTimerRan when one ran,
// kWaitTimeout otherwise.
int SleepAlertable(int ms);

}  // namespace strumio::platform
