#pragma once

#include <cstdint>

namespace strumio {

// How long a download that follows other viewers may wait for peers before a fragment
// goes back to the origin. The request must never end later than the origin alone would
// have delivered it: from firstFragment on, the origin gives one fragment every
// fragmentMs, so fragment k is due from it at start + (k - firstFragment + 1) * fragmentMs,
// and handing it to the origin later than one fragment time before that would miss it.
// Peers that ran ahead of that schedule earned the time a later fragment may wait; half
// a fragment time of grace covers the hand-over itself.
//
// fragmentMs is the pace of the viewers ahead: they fetch from the same origin, so the
// rate at which the published metafile grows is the origin's rate for one viewer; its
// quickest step, since a slower one is a stall. Until two steps were seen (three
// growths) the given fallback counts, unless this download measured the origin itself:
// its own path to the origin is what a hand-over costs.
//
// The schedule is a bound for peers that stall. Peers that bring a fragment steadily keep
// ahead of the origin as long as the rest of it, at the rate they brought the part so far,
// comes sooner than the origin would bring the whole of it from now: handing it over then
// only makes it later. Ticks are milliseconds, compared by unsigned difference.
class CrowdPace {
 public:
  CrowdPace(uint32_t startTick, int32_t firstFragment, uint32_t fallbackFragmentMs);

  // A metafile answer at tick listed count digests.
  void Listed(uint32_t tick, int64_t count);
  // The origin's time for one fragment as now known.
  uint32_t FragmentMs() const;
  // Whether fragment may still come from peers at tick now.
  bool MayWait(int32_t fragment, uint32_t now) const;
  // Whether peers that brought received of a fragment's total blocks in elapsedMs finish
  // it sooner than the origin would bring it all from now.
  bool KeepsAhead(int32_t received, int32_t total, uint32_t elapsedMs) const;
  // The origin brought bytes in ms (from the request to the last byte) for this download.
  void OriginBrought(uint64_t bytes, uint32_t ms);
  // The schedule counts again from tick, fragment first, at the pace learnt so far: after
  // the origin brought a fragment the peers missed, the next one is judged from where the
  // download now stands, not from a schedule already missed. A download still ahead of
  // its schedule keeps it.
  void Restart(uint32_t tick, int32_t firstFragment);

  static constexpr uint64_t kFragmentBytes = 2 * 1024 * 1024;
  static constexpr uint64_t kMeasuredBytes = 512 * 1024;

 private:
  uint32_t startTick_;
  int32_t firstFragment_;
  const uint32_t fallbackMs_;
  int64_t lastCount_ = -1;  // the longest list seen
  bool grown_ = false;       // it grew since the first answer
  uint32_t lastGrowthTick_ = 0;
  uint32_t fastestMs_ = 0;  // the quickest step per fragment
  int steps_ = 0;
  uint32_t measuredMs_ = 0;  // the origin's time per fragment on our own path, 0: unknown
};

}  // namespace strumio
