#pragma once

#include <cstddef>
#include <cstdint>

#include "common/md5.h"

namespace strumio {

// Up to eight MD5 messages hashed side by side, one per lane: a vector kernel runs the
// steps of all lanes at once (each lane a 32-bit element), so eight messages take little
// more time than one. Which kernel runs is chosen from the CPU at run time; without
// AVX2 the lanes go through the one-message rounds, two at a time. Lanes are independent:
// each starts, takes its blocks and finishes at its own time, so messages of different
// lengths share passes for as long as each has blocks.
class Md5Multi {
 public:
  static constexpr int kLanes = 8;
  static constexpr size_t kBlock = Md5Lane::kBlock;

  enum class Kernel { kScalar, kAvx2, kAvx512 };
  // The fastest kernel this CPU runs.
  static Kernel Best();
  static bool Supported(Kernel kernel);
  static const char* Name(Kernel kernel);

  // kernel must be Supported.
  explicit Md5Multi(Kernel kernel = Best());

  // Starts the lane over with a new, empty message.
  void Start(int lane);
  // Hashes the next blocks whole blocks of every lane i whose bytes[i] is not null; the
  // other lanes stay as they are.
  void Blocks(const void* const (&bytes)[kLanes], size_t blocks);
  // Takes the rest of the lane's message (any length) and returns its digest; the lane
  // starts over.
  Md5Digest Finish(int lane, const void* bytes, size_t count);

  // The digests of count (at most kLanes) whole messages of any lengths.
  static void Of(const void* const* messages, const size_t* lengths, int count, Md5Digest* digests,
                 Kernel kernel = Best());

 private:
  Kernel kernel_;
  // Word-major, as the vector kernels load and store them: word w of lane i at [w][i].
  alignas(32) uint32_t state_[4][kLanes];
  uint64_t length_[kLanes];
};

}  // namespace strumio
