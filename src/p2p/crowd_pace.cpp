#include "p2p/crowd_pace.h"

namespace strumio {

CrowdPace::CrowdPace(uint32_t startTick, int32_t firstFragment, uint32_t fallbackFragmentMs)
    : startTick_(startTick), firstFragment_(firstFragment), fallbackMs_(fallbackFragmentMs) {}

void CrowdPace::Listed(uint32_t tick, int64_t count) {
  if (firstCount_ < 0) {
    firstCount_ = lastCount_ = count;
    return;
  }
  if (count <= lastCount_) return;
  // The first growth we saw says nothing of the time before it: the pace counts from it.
  if (grownCount_ < 0) {
    grownCount_ = count;
    grownTick_ = tick;
  }
  lastCount_ = count;
  lastGrowthTick_ = tick;
}

uint32_t CrowdPace::FragmentMs() const {
  if (grownCount_ < 0 || lastCount_ <= grownCount_) return fallbackMs_;
  return static_cast<uint32_t>(static_cast<uint32_t>(lastGrowthTick_ - grownTick_) /
                               static_cast<uint64_t>(lastCount_ - grownCount_));
}

bool CrowdPace::MayWait(int32_t fragment, uint32_t now) const {
  const uint64_t step = FragmentMs();
  const int64_t ahead = static_cast<int64_t>(fragment) - firstFragment_;
  if (ahead < 0) return true;
  const uint64_t until = static_cast<uint64_t>(ahead) * step + step / 2;
  return static_cast<uint32_t>(now - startTick_) < until;
}

}  // namespace strumio
