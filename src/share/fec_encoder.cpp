#include "share/fec_encoder.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <utility>

namespace strumio {

namespace {

// Reduction polynomials of GF(2^m) by m, bit m set.
constexpr uint32_t kReduction[17] = {0,   2,    7,    11,   19,   37,    67,    131,  283,
                                     515, 1033, 2053, 4105, 8219, 16417, 32771, 65579};

using Lanes = uint64_t __attribute__((vector_size(32), aligned(1), may_alias));

// out = the XOR of the slice-byte runs at block + offsets[i]: one sub-block of one repair
// symbol of a block the kernels below are not made for (no segment's). Four columns at a
// time, so that four XOR chains run side by side and the partial sums stay in registers.
void XorOfRuns(uint8_t* out, const uint8_t* block, const uint32_t* offsets, size_t count,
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

// The block every encoder codes: 64 source symbols of 1 KiB from symbol 0, 8 repairs,
// GF(4). Its coefficients are known when compiling, so the sums are straight-line code.
constexpr uint32_t kBlockSource = 64;
constexpr uint32_t kBlockRepair = 8;
constexpr uint32_t kBlockSymbol = 1024;
constexpr uint32_t kBlockHalf = kBlockSymbol / 2;

struct BlockCoefficients {
  uint8_t c[kBlockSource][kBlockRepair];
};

constexpr BlockCoefficients MakeBlockCoefficients() {
  BlockCoefficients table{};
  for (uint32_t s = 0; s < kBlockSource; ++s) {
    uint32_t v = s + 1;
    for (uint32_t j = 0; j < kBlockRepair; ++j) {
      v *= FecCodingState::kMultiplier;
      table.c[s][j] = static_cast<uint8_t>(v >> 30);
    }
  }
  return table;
}

constexpr BlockCoefficients kBlock = MakeBlockCoefficients();

// Which halves of the repair symbols a pass sums: both where the registers hold sixteen
// sums, one at a time where they hold eight.
enum Halves : unsigned { kLow = 1, kHigh = 2, kBoth = 3 };

// One source symbol's column (p0 from its first half, p1 from its second, q = p0 ^ p1)
// enters repair j times c: a bit-sliced GF(4) product is a choice among p0, p1 and q.
template <uint8_t C, unsigned H, class V>
inline __attribute__((always_inline)) void Enter(V& low, V& high, const V& p0, const V& p1,
                                                 const V& q) {
  if constexpr (C == 1) {
    if constexpr ((H & kLow) != 0) low ^= p0;
    if constexpr ((H & kHigh) != 0) high ^= p1;
  } else if constexpr (C == 2) {
    if constexpr ((H & kLow) != 0) low ^= p1;
    if constexpr ((H & kHigh) != 0) high ^= q;
  } else if constexpr (C == 3) {
    if constexpr ((H & kLow) != 0) low ^= q;
    if constexpr ((H & kHigh) != 0) high ^= p0;
  }
}

template <class V, unsigned H, bool Copy, uint32_t S, uint32_t... J>
inline __attribute__((always_inline)) void EnterSource(V (&low)[kBlockRepair],
                                                       V (&high)[kBlockRepair],
                                                       const uint8_t* source, uint8_t* block,
                                                       size_t p,
                                                       std::integer_sequence<uint32_t, J...>) {
  V p0, p1;
  std::memcpy(&p0, source + S * kBlockSymbol + p, sizeof p0);
  std::memcpy(&p1, source + S * kBlockSymbol + kBlockHalf + p, sizeof p1);
  if constexpr (Copy) {
    std::memcpy(block + S * kBlockSymbol + p, &p0, sizeof p0);
    std::memcpy(block + S * kBlockSymbol + kBlockHalf + p, &p1, sizeof p1);
  }
  const V q = p0 ^ p1;
  (Enter<kBlock.c[S][J], H>(low[J], high[J], p0, p1, q), ...);
}

// Ends the sums' expression at each source: left free, the compiler reorders the sums
// into trees whose partial results no longer fit in registers.
template <class V>
inline __attribute__((always_inline)) void InRegister(V& sum) {
  asm("" : "+v"(sum));
}

template <class V, unsigned H, bool Pin, uint32_t... J>
inline __attribute__((always_inline)) void PinSums(V (&low)[kBlockRepair], V (&high)[kBlockRepair],
                                                   std::integer_sequence<uint32_t, J...>) {
  if constexpr (Pin && (H & kLow) != 0) (InRegister(low[J]), ...);
  if constexpr (Pin && (H & kHigh) != 0) (InRegister(high[J]), ...);
  (void)low;
  (void)high;
}

// Sums sources First.. of one column into the repair symbols' column at p (on top of what
// an earlier group left there).
template <class V, unsigned H, bool Copy, bool Pin, uint32_t First, uint32_t... S>
inline __attribute__((always_inline)) void BlockColumn(const uint8_t* source, uint8_t* block,
                                                       size_t p,
                                                       std::integer_sequence<uint32_t, S...>) {
  uint8_t* repair = block + kBlockSource * kBlockSymbol + p;
  V low[kBlockRepair], high[kBlockRepair];  // only the pass's halves are used
  for (uint32_t j = 0; j < kBlockRepair; ++j) {
    if constexpr (First == 0) {
      if constexpr ((H & kLow) != 0) low[j] = V{};
      if constexpr ((H & kHigh) != 0) high[j] = V{};
    } else {
      if constexpr ((H & kLow) != 0) std::memcpy(&low[j], repair + j * kBlockSymbol, sizeof(V));
      if constexpr ((H & kHigh) != 0) {
        std::memcpy(&high[j], repair + j * kBlockSymbol + kBlockHalf, sizeof(V));
      }
    }
  }
  constexpr auto repairs = std::make_integer_sequence<uint32_t, kBlockRepair>{};
  ((EnterSource<V, H, Copy, First + S>(low, high, source, block, p, repairs),
    PinSums<V, H, Pin>(low, high, repairs)),
   ...);
  for (uint32_t j = 0; j < kBlockRepair; ++j) {
    if constexpr ((H & kLow) != 0) std::memcpy(repair + j * kBlockSymbol, &low[j], sizeof(V));
    if constexpr ((H & kHigh) != 0) {
      std::memcpy(repair + j * kBlockSymbol + kBlockHalf, &high[j], sizeof(V));
    }
  }
}

// Cache line by cache line of the halves: every source byte comes from memory once while
// the sums of its column stay in registers, and the source symbols are copied out on the
// way when they are not in place. Where the registers hold only one half's sums, the line
// is summed a half at a time, and 32 sources at a time: the 128 lines of all 64 sources
// lie 1 KiB apart and would not all stay in the first-level cache for the second half.
// (No lambdas here: they would not take on the vector target of the kernel calling them.)
template <class V, bool Split, bool Pin, bool Copy, uint32_t First, uint32_t Count>
inline __attribute__((always_inline)) void BlockGroup(const uint8_t* source, uint8_t* block,
                                                      size_t line, size_t lineSize) {
  constexpr auto group = std::make_integer_sequence<uint32_t, Count>{};
  for (size_t p = line; p < line + lineSize; p += sizeof(V)) {
    BlockColumn<V, Split ? kLow : kBoth, Copy, Pin, First>(source, block, p, group);
  }
  if constexpr (Split) {
    for (size_t p = line; p < line + lineSize; p += sizeof(V)) {
      BlockColumn<V, kHigh, false, Pin, First>(source, block, p, group);
    }
  }
}

template <class V, bool Split, bool Pin, bool Copy>
inline __attribute__((always_inline)) void BlockPasses(const uint8_t* source, uint8_t* block) {
  constexpr size_t kLine = 64;
  constexpr uint32_t kGroup = Split ? kBlockSource / 4 : kBlockSource;
  for (size_t line = 0; line < kBlockHalf; line += kLine) {
    BlockGroup<V, Split, Pin, Copy, 0, kGroup>(source, block, line, kLine);
    if constexpr (Split) {
      BlockGroup<V, Split, Pin, Copy, kGroup, kGroup>(source, block, line, kLine);
      BlockGroup<V, Split, Pin, Copy, 2 * kGroup, kGroup>(source, block, line, kLine);
      BlockGroup<V, Split, Pin, Copy, 3 * kGroup, kGroup>(source, block, line, kLine);
    }
  }
}

template <class V, bool Split, bool Pin>
inline __attribute__((always_inline)) void BlockBody(const uint8_t* source, uint8_t* block) {
  if (source != block) {
    BlockPasses<V, Split, Pin, true>(source, block);
  } else {
    BlockPasses<V, Split, Pin, false>(source, block);
  }
}

using Vector16 = uint64_t __attribute__((vector_size(16), aligned(1), may_alias));
using Vector32 = uint64_t __attribute__((vector_size(32), aligned(1), may_alias));
using Vector64 = uint64_t __attribute__((vector_size(64), aligned(1), may_alias));

// Pinning takes vector registers, and clang checks the constraint before it knows the
// kernel's target: there, and without vector registers, the compiler's order stands.
#if defined(__clang__)
constexpr bool kPinVectors = false;
#else
constexpr bool kPinVectors = true;
#endif
#if defined(__SSE2__) && !defined(__clang__)
constexpr bool kPinPortable = true;
#else
constexpr bool kPinPortable = false;
#endif

void BlockPortable(const uint8_t* source, uint8_t* block) {
  BlockBody<Vector16, true, kPinPortable>(source, block);
}

#if defined(__x86_64__) || defined(__i386__)
// Sixteen registers: the sixteen sums spill a few, which costs less than reading every
// line twice; with the eight of a 32-bit build, one half at a time.
#if defined(__x86_64__)
constexpr bool kSplitAvx2 = false;
#else
constexpr bool kSplitAvx2 = true;
#endif

__attribute__((target("avx2"))) void BlockAvx2(const uint8_t* source, uint8_t* block) {
  BlockBody<Vector32, kSplitAvx2, kPinVectors>(source, block);
}
#endif

#if defined(__x86_64__)
// Thirty-two registers: the sixteen sums of a 64-byte column stay in them at once.
__attribute__((target("avx512f"))) void BlockAvx512(const uint8_t* source, uint8_t* block) {
  BlockBody<Vector64, false, kPinVectors>(source, block);
}
#endif

using BlockKernel = void (*)(const uint8_t*, uint8_t*);

BlockKernel KernelFunction(FecCodingState::Kernel kernel) {
  switch (kernel) {
#if defined(__x86_64__) || defined(__i386__)
    case FecCodingState::Kernel::kAvx2:
      return BlockAvx2;
#endif
#if defined(__x86_64__)
    case FecCodingState::Kernel::kAvx512:
      return BlockAvx512;
#endif
    default:
      return BlockPortable;
  }
}

}  // namespace

bool FecCodingState::Supported(Kernel kernel) {
  switch (kernel) {
    case Kernel::kPortable:
      return true;
#if defined(__x86_64__) || defined(__i386__)
    case Kernel::kAvx2:
      return __builtin_cpu_supports("avx2");
#endif
#if defined(__x86_64__)
    case Kernel::kAvx512:
      return __builtin_cpu_supports("avx512f");
#endif
    default:
      return false;
  }
}

FecCodingState::Kernel FecCodingState::Best() {
  static const Kernel best = [] {
    if (Supported(Kernel::kAvx512)) return Kernel::kAvx512;
    if (Supported(Kernel::kAvx2)) return Kernel::kAvx2;
    return Kernel::kPortable;
  }();
  return best;
}

const char* FecCodingState::Name(Kernel kernel) {
  switch (kernel) {
    case Kernel::kAvx2:
      return "AVX2";
    case Kernel::kAvx512:
      return "AVX-512";
    default:
      return "portable";
  }
}

FecCodingState::FecCodingState(int32_t r, int32_t symbolSize, uint8_t* output, int32_t k,
                               Kernel kernel)
    : output_(output),
      r_(static_cast<uint32_t>(r)),
      k_(static_cast<uint32_t>(k)),
      symbolSize_(static_cast<uint32_t>(symbolSize)),
      kernel_(Supported(kernel) ? kernel : Kernel::kPortable) {}

std::unique_ptr<FecCodingState> FecCodingState::Create(int32_t r, int32_t symbolSize,
                                                       uint8_t* output, int32_t k,
                                                       std::string& error, Kernel kernel) {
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
    return std::unique_ptr<FecCodingState>(new FecCodingState(r, symbolSize, output, k, kernel));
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

bool FecCodingState::KernelBlock(uint32_t blockStart) const {
  return blockStart == 0 && k_ == kBlockSource && r_ == kBlockRepair &&
         symbolSize_ == kBlockSymbol && m_ == 2 && w_ == kWindow;
}

void FecCodingState::Feed(const uint8_t* pieces, uint32_t count) {
  uint32_t done = 0;
  if (x_ == 0 && count >= k_ && KernelBlock(0)) {
    KernelFunction(kernel_)(pieces, output_);
    x_ = k_ + r_;
    done = k_;
  }
  for (; done < count; ++done) Feed(pieces + static_cast<size_t>(done) * symbolSize_);
}

void FecCodingState::Feed(const uint8_t* piece) {
  const size_t size = symbolSize_;
  uint8_t* to = output_ + static_cast<size_t>(x_) * size;
  if (to != piece) std::memcpy(to, piece, size);  // a piece fed in place stays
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
  if (KernelBlock(blockStart)) {
    KernelFunction(kernel_)(output_, output_);
    return;
  }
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
}

FecEncoder::FecEncoder(FecCodingState::Kernel kernel) {
  int32_t size = 1016;
  do {
    size += 8;
    pieces_ = (length_ + size - 1) / size;
  } while (pieces_ > k_);
  symbolSize_ = size;
  // Left unset: Encode writes all of it, and until then Output() shows zero bytes.
  output_.reset(new uint8_t[static_cast<size_t>(k_ + r_) * static_cast<size_t>(symbolSize_)]);
  std::string error;
  state_ = FecCodingState::Create(r_, symbolSize_, output_.get(), k_, error, kernel);
  ready_ = state_ != nullptr;
}

FecEncoder::~FecEncoder() = default;

const uint8_t* FecEncoder::Output() const {
  static const uint8_t zeros[(kSourceCount + kRepairCount) * 1024] = {};
  return encoded_ ? output_.get() : zeros;
}

bool FecEncoder::Encode(const uint8_t* data) {
  if (!ready_) return false;
  // A coding state serves one block: a second Encode starts it over, with the sums of the
  // first block's place already worked out.
  if (state_->Used()) state_->Restart();
  // The output is not zeroed first: the k source and r repair symbols overwrite all of it.
  const size_t size = static_cast<size_t>(symbolSize_);
  // When the last piece is whole and fed once, every piece comes straight from data.
  encoded_ = true;
  if (pieces_ == k_ && static_cast<size_t>(length_) == static_cast<size_t>(pieces_) * size) {
    state_->Feed(data, static_cast<uint32_t>(k_));
    return true;
  }
  for (int32_t i = 0; i + 1 < pieces_; ++i) state_->Feed(data + static_cast<size_t>(i) * size);
  std::vector<uint8_t>& last = lastPiece_;
  last.assign(size, 0);
  const size_t lastStart = static_cast<size_t>(pieces_ - 1) * size;
  std::memcpy(last.data(), data + lastStart, static_cast<size_t>(length_) - lastStart);
  for (int32_t i = 0; i < k_ - pieces_ + 1; ++i) state_->Feed(last.data());
  return true;
}

}  // namespace strumio
