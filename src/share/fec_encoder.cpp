#include "share/fec_encoder.h"

#include <algorithm>
#include <cstring>
#include <new>

namespace strumio {

namespace {

// Reduction polynomials of GF(2^m) by m, bit m set.
constexpr uint32_t kReduction[17] = {0,    2,    7,     11,    19,    37,   67,
                                     131,  283,  515,   1033,  2053,  4105, 8219,
                                     16417, 32771, 65579};

// Up to this many repair symbols are accumulated in one sweep over a piece.
constexpr uint32_t kSweep = 8;

using Lanes = uint64_t __attribute__((vector_size(32), aligned(1), may_alias));

// acc[j] sub-block u ^= piece sub-block t for every (j, u, t) whose mask is set: the
// bit-sliced multiply-accumulate of one piece into up to kSweep accumulators of two
// sub-blocks (m = 2) at once, so the piece is read once. masks[j][u][t] is all ones or 0.
__attribute__((target_clones("avx2", "default"))) void SweepTwoSlices(
    uint8_t* const* acc, uint32_t count, const uint8_t* piece, size_t half,
    const uint64_t (*masks)[2][2]) {
  size_t p = 0;
  for (; p + sizeof(Lanes) <= half; p += sizeof(Lanes)) {
    Lanes low, high;
    std::memcpy(&low, piece + p, sizeof low);
    std::memcpy(&high, piece + half + p, sizeof high);
    for (uint32_t j = 0; j < count; ++j) {
      Lanes a0, a1;
      std::memcpy(&a0, acc[j] + p, sizeof a0);
      std::memcpy(&a1, acc[j] + half + p, sizeof a1);
      a0 ^= (low & masks[j][0][0]) ^ (high & masks[j][0][1]);
      a1 ^= (low & masks[j][1][0]) ^ (high & masks[j][1][1]);
      std::memcpy(acc[j] + p, &a0, sizeof a0);
      std::memcpy(acc[j] + half + p, &a1, sizeof a1);
    }
  }
  for (; p < half; ++p) {
    for (uint32_t j = 0; j < count; ++j) {
      const auto bit = [&](int u, int t) { return static_cast<uint8_t>(masks[j][u][t]); };
      acc[j][p] ^= (piece[p] & bit(0, 0)) ^ (piece[half + p] & bit(0, 1));
      acc[j][half + p] ^= (piece[p] & bit(1, 0)) ^ (piece[half + p] & bit(1, 1));
    }
  }
}

void XorBytes(uint8_t* to, const uint8_t* from, size_t count) {
  for (size_t i = 0; i < count; ++i) to[i] ^= from[i];
}

}  // namespace

FecCodingState::FecCodingState(int32_t r, int32_t symbolSize, uint8_t* output, int32_t k)
    : output_(output),
      r_(static_cast<uint32_t>(r)),
      k_(static_cast<uint32_t>(k)),
      symbolSize_(static_cast<uint32_t>(symbolSize)),
      accumulators_(static_cast<size_t>(r) * static_cast<size_t>(symbolSize), 0) {}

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

uint32_t FecCodingState::Coefficient(uint32_t x, uint32_t j) const {
  uint32_t first = 0, end = 0;
  if (r_ == 0) return 0;
  Range(x, first, end);
  if (j < first || j >= end) return 0;
  uint32_t v = x + 1;
  for (uint32_t i = first; i <= j; ++i) v *= kMultiplier;
  return v >> (32 - m_);
}

uint32_t FecCodingState::Slot(uint32_t i) const {
  if (r_ % w_ + i < r_) return (r_ / w_) * (i % w_) + i / w_;
  return (r_ / w_) * w_ + i % w_;
}

void FecCodingState::Feed(const uint8_t* piece) {
  const size_t size = symbolSize_;
  if (r_ > 0) {
    uint32_t first = 0, end = 0;
    Range(x_, first, end);
    uint32_t v = x_ + 1;
    const size_t half = size / 2;
    uint8_t* acc[kSweep];
    uint64_t masks[kSweep][2][2];
    uint32_t pending = 0;
    auto flush = [&] {
      if (pending > 0) SweepTwoSlices(acc, pending, piece, half, masks);
      pending = 0;
    };
    for (uint32_t j = first; j < end; ++j) {
      v *= kMultiplier;
      uint32_t e = v >> (32 - m_);
      if (e == 0) continue;  // a zero coefficient adds nothing
      uint8_t* into = accumulators_.data() + static_cast<size_t>(j) * size;
      if (m_ == 2) {
        // Column t of the 2 x 2 bit matrix of e: which sub-blocks u piece slice t enters.
        uint64_t(&mask)[2][2] = masks[pending];
        for (uint32_t t = 0; t < 2; ++t) {
          for (uint32_t u = 0; u < 2; ++u) mask[u][t] = (e >> u & 1) ? ~0ull : 0;
          e <<= 1;
          if (e >= 4) e ^= kReduction[2];
        }
        acc[pending++] = into;
        if (pending == kSweep) flush();
        continue;
      }
      const size_t slice = size / m_;
      for (uint32_t t = 0; t < m_; ++t) {
        for (uint32_t u = 0; u < m_; ++u) {
          if (e >> u & 1) XorBytes(into + u * slice, piece + t * slice, slice);
        }
        e <<= 1;
        if (e >= (1u << m_)) e ^= kReduction[m_];
      }
    }
    flush();
  }
  std::memcpy(output_ + static_cast<size_t>(x_) * size, piece, size);
  ++x_;
  if (r_ > 0 && x_ % (k_ + r_) == k_) {
    for (uint32_t i = 0; i < r_; ++i) {
      std::memcpy(output_ + static_cast<size_t>(x_) * size,
                  accumulators_.data() + static_cast<size_t>(Slot(i)) * size, size);
      ++x_;
    }
  }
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
  std::string error;
  // A coding state serves one block: a second Encode starts from a fresh one.
  if (state_->Used()) state_ = FecCodingState::Create(r_, symbolSize_, output_.data(), k_, error);
  if (!state_) {
    ready_ = false;
    return false;
  }
  std::fill(output_.begin(), output_.end(), 0);
  const size_t size = static_cast<size_t>(symbolSize_);
  for (int32_t i = 0; i + 1 < pieces_; ++i) state_->Feed(data + static_cast<size_t>(i) * size);
  std::vector<uint8_t> last(size, 0);
  const size_t lastStart = static_cast<size_t>(pieces_ - 1) * size;
  std::memcpy(last.data(), data + lastStart, static_cast<size_t>(length_) - lastStart);
  for (int32_t i = 0; i < k_ - pieces_ + 1; ++i) state_->Feed(last.data());
  return true;
}

}  // namespace strumio
