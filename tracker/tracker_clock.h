#pragma once

#include <chrono>
#include <cstdint>

namespace strumio::tracker {

// Wall-clock milliseconds since 1970: announcement times outlive a restart of the tracker.
inline int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Where the HTTP side reads the time: a test moves it on instead of waiting out a
// lifetime of half an hour.
class TrackerClock {
 public:
  virtual ~TrackerClock() = default;
  virtual int64_t NowMs() const { return tracker::NowMs(); }
};

}  // namespace strumio::tracker
