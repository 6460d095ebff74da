/*
 * Computes the MD5 of several independent messages side by side, one per lane. Blocks advances the
 * lanes that have input by the same number of whole blocks, through a vector kernel or in pairs
 * through Md5Lane; Finish ends one lane with the rest of its message and readies it for the next.
 * Of drives both for messages of differing lengths. What a lane carries from pass to pass is its
 * column in state_ and its byte count in length_.
 */
#include "common/md5_multi.h"

#include <algorithm>
#include <cstring>

#include "common/md5_multi_kernels.h"

namespace strumio {

namespace {
constexpr uint32_t kInitial[4] = {0x67452301, 0xefcdab89, 0x98badcfe, 0x10325476};
}  // namespace

Md5Multi::Kernel Md5Multi::Best() {
  // The processor is asked once; later calls return the stored answer.
  static const Kernel best = [] {
    if (Supported(Kernel::kAvx512)) return Kernel::kAvx512;
    if (Supported(Kernel::kAvx2)) return Kernel::kAvx2;
    return Kernel::kScalar;
  }();
  return best;
}

bool Md5Multi::Supported(Kernel kernel) {
  switch (kernel) {
    case Kernel::kScalar:
      return true;
#if STRUMIO_MD5_VECTOR_KERNELS
    case Kernel::kAvx2:
      return __builtin_cpu_supports("avx2");
    case Kernel::kAvx512:
      return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("avx512f") &&
             __builtin_cpu_supports("avx512vl");
#endif
    // The vector kernels end up here too in a build without them.
    default:
      return false;
  }
}

const char* Md5Multi::Name(Kernel kernel) {
  switch (kernel) {
    case Kernel::kAvx2:
      return "AVX2";
    case Kernel::kAvx512:
      return "AVX-512VL";
    default:
      return "scalar";
  }
}

// A kernel the processor cannot run becomes scalar here, so Blocks can go by kernel_ without
// asking again.
Md5Multi::Md5Multi(Kernel kernel) : kernel_(Supported(kernel) ? kernel : Kernel::kScalar) {
  for (int lane = 0; lane < kLanes; ++lane) Start(lane);
}

void Md5Multi::Start(int lane) {
  for (int w = 0; w < 4; ++w) state_[w][lane] = kInitial[w];
  length_[lane] = 0;
}

void Md5Multi::Blocks(const void* const (&bytes)[kLanes], size_t blocks) {
  int active[kLanes];
  int count = 0;
  for (int lane = 0; lane < kLanes; ++lane)
    if (bytes[lane] != nullptr) active[count++] = lane;
  if (count == 0 || blocks == 0) return;
  // Counted here for both paths below; the temporary lanes of the scalar path keep lengths of
  // their own, which are thrown away.
  for (int i = 0; i < count; ++i) length_[active[i]] += blocks * kBlock;
#if STRUMIO_MD5_VECTOR_KERNELS
  if (kernel_ != Kernel::kScalar && count > 1) {
    // A pass costs the same for one lane as for eight, so a single lane is faster alone.
    // Idle lanes run over an active lane's bytes (memory that is there), and get their
    // state back afterwards.
    const unsigned char* data[kLanes];
    uint32_t kept[4][kLanes];
    std::memcpy(kept, state_, sizeof kept);
    for (int lane = 0; lane < kLanes; ++lane)
      data[lane] = static_cast<const unsigned char*>(bytes[lane] != nullptr ? bytes[lane]
                                                                            : bytes[active[0]]);
    if (kernel_ == Kernel::kAvx512)
      md5_kernels::Blocks8Avx512(state_, data, blocks);
    else
      md5_kernels::Blocks8Avx2(state_, data, blocks);
    if (count < kLanes) {
      for (int lane = 0; lane < kLanes; ++lane) {
        if (bytes[lane] != nullptr) continue;
        for (int w = 0; w < 4; ++w) state_[w][lane] = kept[w][lane];
      }
    }
    return;
  }
#endif
  // Two lanes at a time through the interleaved one-message rounds.
  for (int i = 0; i < count; i += 2) {
    // Active lanes 0, 2 and 5 run as the pair 0 and 2, then 5 alone.
    Md5Lane first, second;
    for (int w = 0; w < 4; ++w) first.state_[w] = state_[w][active[i]];
    if (i + 1 < count) {
      for (int w = 0; w < 4; ++w) second.state_[w] = state_[w][active[i + 1]];
      Md5Lane::Blocks2(first, bytes[active[i]], second, bytes[active[i + 1]], blocks);
      for (int w = 0; w < 4; ++w) state_[w][active[i + 1]] = second.state_[w];
    } else {
      first.Blocks(bytes[active[i]], blocks);
    }
    for (int w = 0; w < 4; ++w) state_[w][active[i]] = first.state_[w];
  }
}

Md5Digest Md5Multi::Finish(int lane, const void* bytes, size_t count) {
  // The last one or two blocks alone: not worth a pass of all lanes.
  Md5Lane last;
  for (int w = 0; w < 4; ++w) last.state_[w] = state_[w][lane];
  last.length_ = length_[lane];
  // The lane's state and length were copied out above, so it can start over before the digest is
  // made.
  Start(lane);
  return last.Finish(bytes, count);
}

void Md5Multi::Of(const void* const* messages, const size_t* lengths, int count, Md5Digest* digests,
                  Kernel kernel) {
  count = std::min(count, kLanes);
  Md5Multi multi(kernel);
  size_t done[kLanes] = {};
  for (;;) {
    // Passes as long as the shortest message that still has whole blocks.
    size_t blocks = 0;
    for (int i = 0; i < count; ++i) {
      // Lengths of 200, 70 and 10 with 64-byte blocks hold 3, 1 and 0 whole blocks: the first pass
      // takes one block from each of the first two, the second takes two from the first, and
      // Finish gets the last 8, 6 and 10 bytes.
      const size_t left = (lengths[i] - done[i]) / kBlock;
      if (left > 0 && (blocks == 0 || left < blocks)) blocks = left;
    }
    if (blocks == 0) break;
    const void* bytes[kLanes] = {};
    for (int i = 0; i < count; ++i) {
      // A message without a whole block left keeps its null entry, which makes Blocks leave its
      // lane alone.
      if ((lengths[i] - done[i]) / kBlock == 0) continue;
      bytes[i] = static_cast<const char*>(messages[i]) + done[i];
      done[i] += blocks * kBlock;
    }
    multi.Blocks(bytes, blocks);
  }
  for (int i = 0; i < count; ++i)
    digests[i] =
        multi.Finish(i, static_cast<const char*>(messages[i]) + done[i], lengths[i] - done[i]);
}

}  // namespace strumio
