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

}  // namespace strumio::tracker
