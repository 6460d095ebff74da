#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace strumio {

using Md5Digest = std::array<uint8_t, 16>;

// Incremental MD5 of a byte stream.
class Md5 {
 public:
  Md5();
  ~Md5();
  Md5(const Md5&) = delete;
  Md5& operator=(const Md5&) = delete;

  void Update(const void* bytes, size_t count);
  // The digest of everything since construction or the last Final; starts over.
  Md5Digest Final();

  static Md5Digest Of(const void* bytes, size_t count);

 private:
  struct Context;
  std::unique_ptr<Context> context_;
};

// The MD5 of one message fed in whole 64-byte blocks, so that the blocks of two messages
// can go through one interleaved pass (Blocks2): a single message's rounds wait on each
// other, and a second independent message fills those waits, which costs much less than
// two passes one after the other.
class Md5Lane {
 public:
  static constexpr size_t kBlock = 64;

  void Blocks(const void* bytes, size_t blocks);
  static void Blocks2(Md5Lane& first, const void* firstBytes, Md5Lane& second,
                      const void* secondBytes, size_t blocks);
  // Takes the rest of the message (any length) and returns its digest.
  Md5Digest Finish(const void* bytes, size_t count);

 private:
  friend class Md5Multi;  // moves lanes in and out of its own layout
  uint32_t state_[4] = {0x67452301, 0xefcdab89, 0x98badcfe, 0x10325476};
  uint64_t length_ = 0;
};

// The digest as 32 upper-case hexadecimal digits.
std::string Md5Text(const Md5Digest& digest);

}  // namespace strumio
