#include "share/fec_encoder.h"

#include <algorithm>
#include <cstring>
#include <new>

namespace strumio {

namespace {

// Reduction polynomials of GF(2^m) by m, bit m set.
constexpr uint32_t kReduction[17] = {0,   2,    7,    11,   19,   37,    67,    131,  283,
                                     515, 1033, 2053, 4105, 8219, 16417, 32771, 65579};

using Lanes = uint64_t __attribute__((vector_size(32), aligned(1), may_alias));

// out = the XOR of the slice-byte runs at block + offsets[i]: one sub-block of one repair
// symbol. Four columns at a time, so that four XOR chains run side by side and the
// partial sums stay in registers.
inline __attribute__((always_inline)) void XorOfRunsBody(uint8_t* out, const uint8_t* block,
                                                         const uint32_t* offsets, size_t count,
                                                         size_t slice) {
  size_t p = 0;
  for (; p + 4 * sizeof(Lanes) <= slice; p += 4 * sizeof(Lanes)) {
    Lanes a0{}, a1{}, a2{}, a3{};
    for (size_t i = 0; i < count; ++i) {
      const uint8_t* in = block + offsets[i] + p;
      Lanes v0, v1, v2, v3;
      std::memcpy(&v0, in, sizeof v0);
      std::memcpy(&v1, in + sizeof(Lanes), sizeof v1);
      std::memcpy(&v2, in + 2 * sizeof(Lanes), sizeof v2);
      std::memcpy(&v3, in + 3 * sizeof(Lanes), sizeof v3);
      a0 ^= v0;
      a1 ^= v1;
      a2 ^= v2;
      a3 ^= v3;
    }
    std::memcpy(out + p, &a0, sizeof a0);
    std::memcpy(out + p + sizeof(Lanes), &a1, sizeof a1);
    std::memcpy(out + p + 2 * sizeof(Lanes), &a2, sizeof a2);
    std::memcpy(out + p + 3 * sizeof(Lanes), &a3, sizeof a3);
  }
  for (; p + sizeof(uint64_t) <= slice; p += sizeof(uint64_t)) {
    uint64_t a = 0;
    for (size_t i = 0; i < count; ++i) {
      uint64_t v;
      std::memcpy(&v, block + offsets[i] + p, sizeof v);
      a ^= v;
    }
    std::memcpy(out + p, &a, sizeof a);
  }
  for (; p < slice; ++p) {
    uint8_t a = 0;
    for (size_t i = 0; i < count; ++i) a ^= block[offsets[i] + p];
    out[p] = a;
  }
}

#ifdef _WIN32
// A Windows binary has no ifunc for target_clones: the AVX2 copy is picked at run time.
__attribute__((target("avx2"))) void XorOfRunsAvx2(uint8_t* out, const uint8_t* block,
                                                   const uint32_t* offsets, size_t count,
                                                   size_t slice) {
  XorOfRunsBody(out, block, offsets, count, slice);
}

void XorOfRuns(uint8_t* out, const uint8_t* block, const uint32_t* offsets, size_t count,
               size_t slice) {
  static const bool avx2 = __builtin_cpu_supports("avx2");
  if (avx2) {
    XorOfRunsAvx2(out, block, offsets, count, slice);
  } else {
    XorOfRunsBody(out, block, offsets, count, slice);
  }
}
#else
__attribute__((target_clones("avx2", "default"))) void XorOfRuns(uint8_t* out, const uint8_t* block,
                                                                 const uint32_t* offsets,
                                                                 size_t count, size_t slice) {
  XorOfRunsBody(out, block, offsets, count, slice);
}
#endif

}  // namespace

FecCodingState::FecCodingState(int32_t r, int32_t symbolSize, uint8_t* output, int32_t k)
    : output_(output),
      r_(static_cast<uint32_t>(r)),
      k_(static_cast<uint32_t>(k)),
      symbolSize_(static_cast<uint32_t>(symbolSize)) {}

std::unique_ptr<FecCodingState> FecCodingState::Create(int32_t r, int32_t symbolSize,
                                                       uint8_t* output, int32_t k,
                                                       std::string& error) {
  error.clear();
  if (symbolSize <= 0 || symbolSize % 8 != 0) {
    error = "FEC : Illegal Galois field size ";
    return nullptr;
  }
  if (r >= 131072) {
    error = "FEC : k is too large";
    return nullptr;
  }
  if (r < 0 || k <= 0) {
    error = "FEC : k is too large";
    return nullptr;
  }
  try {
    return std::unique_ptr<FecCodingState>(new FecCodingState(r, symbolSize, output, k));
  } catch (const std::bad_alloc&) {
    error = "FEC : Out of memory";
    return nullptr;
  }
}

void FecCodingState::Range(uint32_t x, uint32_t& first, uint32_t& end) const {
  const int64_t r = r_, w = w_;
  const int64_t h = (w * x) % r;
  first = static_cast<uint32_t>(std::max<int64_t>(0, std::min(h, r - w) - w));
  end = static_cast<uint32_t>(std::min(r, std::max(h, w) + w));
}

uint32_t FecCodingState::Slot(uint32_t i) const {
  if (r_ % w_ + i < r_) return (r_ / w_) * (i % w_) + i / w_;
  return (r_ / w_) * w_ + i % w_;
}

void FecCodingState::Feed(const uint8_t* piece) {
  const size_t size = symbolSize_;
  std::memcpy(output_ + static_cast<size_t>(x_) * size, piece, size);
  ++x_;
  if (r_ > 0 && x_ % (k_ + r_) == k_) {
    EmitRepairs(x_ - k_);
    x_ += r_;
  }
}

// Every source symbol of a block enters accumulator j times its coefficient; as addition
// is XOR, the accumulators are computed in one go once the block's source symbols are all
// in the output, which gives the same bytes as adding them one by one. Bit-sliced
// product: with e_0 = a and e_(t+1) = e_t * x reduced, sub-block t of a piece enters
// sub-block u of the accumulator when bit u of e_t is set.
void FecCodingState::EmitRepairs(uint32_t blockStart) {
  const size_t slice = symbolSize_ / m_;
  const size_t perList = static_cast<size_t>(k_) * m_;
  // The lists depend on the block's place alone: a restarted state reuses them.
  if (!runsValid_ || runsStart_ != blockStart) BuildRuns(blockStart);
  const uint8_t* block = output_ + static_cast<size_t>(blockStart) * symbolSize_;
  uint8_t* repair = output_ + static_cast<size_t>(blockStart + k_) * symbolSize_;
  for (uint32_t i = 0; i < r_; ++i) {
    const size_t j = Slot(i);
    for (uint32_t u = 0; u < m_; ++u) {
      const size_t list = j * m_ + u;
      XorOfRuns(repair + static_cast<size_t>(i) * symbolSize_ + u * slice, block,
                runs_.data() + list * perList, runCounts_[list], slice);
    }
  }
}

void FecCodingState::Restart() {
  x_ = 0;
}

void FecCodingState::BuildRuns(uint32_t blockStart) {
  const size_t slice = symbolSize_ / m_;
  const size_t lists = static_cast<size_t>(r_) * m_;
  const size_t perList = static_cast<size_t>(k_) * m_;
  runsStart_ = blockStart;
  runsValid_ = true;
  // Every coded-segment request makes a state of the same parameters for the same first
  // block: the last lists this thread worked out serve it again.
  struct Known {
    uint32_t r = 0, k = 0, symbolSize = 0, blockStart = 0;
    std::vector<uint32_t> runs, counts;
  };
  thread_local Known known;
  if (known.r == r_ && known.k == k_ && known.symbolSize == symbolSize_ &&
      known.blockStart == blockStart && !known.counts.empty()) {
    runs_ = known.runs;
    runCounts_ = known.counts;
    return;
  }
  runs_.resize(lists * perList);
  runCounts_.assign(lists, 0);
  for (uint32_t s = 0; s < k_; ++s) {
    const uint32_t x = blockStart + s;
    uint32_t first = 0, end = 0;
    Range(x, first, end);
    uint32_t v = x + 1;
    for (uint32_t j = first; j < end; ++j) {
      v *= kMultiplier;
      uint32_t e = v >> (32 - m_);
      for (uint32_t t = 0; t < m_ && e != 0; ++t) {
        for (uint32_t u = 0; u < m_; ++u) {
          if (!(e >> u & 1)) continue;
          const size_t list = static_cast<size_t>(j) * m_ + u;
          runs_[list * perList + runCounts_[list]++] =
              s * symbolSize_ + t * static_cast<uint32_t>(slice);
        }
        e <<= 1;
        if (e >= (1u << m_)) e ^= kReduction[m_];
      }
    }
  }
  known = {r_, k_, symbolSize_, blockStart, runs_, runCounts_};
}

FecEncoder::FecEncoder() {
  int32_t size = 1016;
  do {
    size += 8;
    pieces_ = (length_ + size - 1) / size;
  } while (pieces_ > k_);
  symbolSize_ = size;
  output_.assign(static_cast<size_t>(k_ + r_) * static_cast<size_t>(symbolSize_), 0);
  std::string error;
  state_ = FecCodingState::Create(r_, symbolSize_, output_.data(), k_, error);
  ready_ = state_ != nullptr;
}

FecEncoder::~FecEncoder() = default;

bool FecEncoder::Encode(const uint8_t* data) {
  if (!ready_) return false;
  // A coding state serves one block: a second Encode starts it over, with the sums of the
  // first block's place already worked out.
  if (state_->Used()) state_->Restart();
  // The output is not zeroed first: the k source and r repair symbols overwrite all of it.
  const size_t size = static_cast<size_t>(symbolSize_);
  for (int32_t i = 0; i + 1 < pieces_; ++i) state_->Feed(data + static_cast<size_t>(i) * size);
  std::vector<uint8_t>& last = lastPiece_;
  last.assign(size, 0);
  const size_t lastStart = static_cast<size_t>(pieces_ - 1) * size;
  std::memcpy(last.data(), data + lastStart, static_cast<size_t>(length_) - lastStart);
  for (int32_t i = 0; i < k_ - pieces_ + 1; ++i) state_->Feed(last.data());
  return true;
}

}  // namespace strumio
