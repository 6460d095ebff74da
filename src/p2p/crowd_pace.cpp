#include "p2p/crowd_pace.h"

#include <algorithm>
#include <cstdint>

namespace strumio {

CrowdPace::CrowdPace(uint32_t startTick, int32_t firstFragment, uint32_t fallbackFragmentMs)
    : startTick_(startTick), firstFragment_(firstFragment), fallbackMs_(fallbackFragmentMs) {}

void CrowdPace::Listed(uint32_t tick, int64_t count) {
  if (lastCount_ < 0) {
    lastCount_ = count;
    return;
  }
  if (count <= lastCount_) return;
  // The first growth we saw says nothing of the time before it: the pace counts from it.
  // After that the quickest step counts: a slower one is the viewers ahead stalling (or
  // leaving), not the origin.
  if (grown_) {
    const uint32_t step = static_cast<uint32_t>(static_cast<uint32_t>(tick - lastGrowthTick_) /
                                                static_cast<uint64_t>(count - lastCount_));
    if (steps_ == 0 || step < fastestMs_) fastestMs_ = std::max<uint32_t>(step, 1);
    ++steps_;
  }
  grown_ = true;
  lastCount_ = count;
  lastGrowthTick_ = tick;
}

uint32_t CrowdPace::FragmentMs() const {
  if (measuredMs_ > 0) return measuredMs_;
  // One step may be the first after a stall: two are needed.
  return steps_ >= 2 ? fastestMs_ : fallbackMs_;
}

bool CrowdPace::KeepsAhead(int32_t received, int32_t total, uint32_t elapsedMs) const {
  if (received <= 0 || total <= 0) return false;
  if (received >= total) return true;
  const uint64_t rest = static_cast<uint64_t>(elapsedMs) * static_cast<uint64_t>(total - received) /
                        static_cast<uint64_t>(received);
  return rest < FragmentMs();
}

void CrowdPace::OriginBrought(uint64_t bytes, uint32_t ms) {
  // A short part is mostly the request's round trip: it says little of the rate.
  if (bytes < kMeasuredBytes) return;
  measuredMs_ = static_cast<uint32_t>(
      std::clamp<uint64_t>(static_cast<uint64_t>(ms) * kFragmentBytes / bytes, 1, UINT32_MAX));
}

bool CrowdPace::MayWait(int32_t fragment, uint32_t now) const {
  const uint64_t step = FragmentMs();
  const int64_t ahead = static_cast<int64_t>(fragment) - firstFragment_;
  if (ahead < 0) return true;
  const uint64_t until = static_cast<uint64_t>(ahead) * step + step / 2;
  return static_cast<uint32_t>(now - startTick_) < until;
}

void CrowdPace::Restart(uint32_t tick, int32_t firstFragment) {
  // Still ahead of the schedule: the time the peers earned stays theirs.
  const int64_t ahead = static_cast<int64_t>(firstFragment) - firstFragment_;
  if (ahead > 0 && static_cast<uint32_t>(tick - startTick_) < static_cast<uint64_t>(ahead) * FragmentMs())
    return;
  startTick_ = tick;
  firstFragment_ = firstFragment;
}

}  // namespace strumio
