#include "common/md5.h"

#include <cstring>

namespace strumio {

Md5Digest Md5::Of(const void* bytes, size_t count) {
  Md5 md5;
  md5.Update(bytes, count);
  return md5.Final();
}

namespace {

// The RFC 1321 round functions, each added into w so that the newest variable (b) comes
// last: the parts from the older c and d are computed while b is still on its way. The
// second one is the sum of two disjoint masks, so b meets only one AND before the add.
#define MD5_F1(w, b, c, d) w += (d) ^ ((b) & ((c) ^ (d)));
#define MD5_F2(w, b, c, d) \
  w += (c) & ~(d);         \
  w += (b) & (d);
#define MD5_F3(w, b, c, d) w += (b) ^ ((c) ^ (d));
#define MD5_F4(w, b, c, d) w += (c) ^ ((b) | ~(d));

inline uint32_t RotateLeft(uint32_t x, int s) {
  return (x << s) | (x >> (32 - s));
}

inline uint32_t Word(const unsigned char* block, int i) {
  uint32_t word;
  std::memcpy(&word, block + 4 * i, 4);  // little-endian, as MD5 reads its words
  return word;
}

// The 64 steps of a block: round function, the variable the step updates and the three it
// reads, the message word, the constant and the rotation.
// clang-format off
#define MD5_STEPS(S) \
  S(F1, a, b, c, d, 0, 0xd76aa478, 7) S(F1, d, a, b, c, 1, 0xe8c7b756, 12) \
  S(F1, c, d, a, b, 2, 0x242070db, 17) S(F1, b, c, d, a, 3, 0xc1bdceee, 22) \
  S(F1, a, b, c, d, 4, 0xf57c0faf, 7) S(F1, d, a, b, c, 5, 0x4787c62a, 12) \
  S(F1, c, d, a, b, 6, 0xa8304613, 17) S(F1, b, c, d, a, 7, 0xfd469501, 22) \
  S(F1, a, b, c, d, 8, 0x698098d8, 7) S(F1, d, a, b, c, 9, 0x8b44f7af, 12) \
  S(F1, c, d, a, b, 10, 0xffff5bb1, 17) S(F1, b, c, d, a, 11, 0x895cd7be, 22) \
  S(F1, a, b, c, d, 12, 0x6b901122, 7) S(F1, d, a, b, c, 13, 0xfd987193, 12) \
  S(F1, c, d, a, b, 14, 0xa679438e, 17) S(F1, b, c, d, a, 15, 0x49b40821, 22) \
  S(F2, a, b, c, d, 1, 0xf61e2562, 5) S(F2, d, a, b, c, 6, 0xc040b340, 9) \
  S(F2, c, d, a, b, 11, 0x265e5a51, 14) S(F2, b, c, d, a, 0, 0xe9b6c7aa, 20) \
  S(F2, a, b, c, d, 5, 0xd62f105d, 5) S(F2, d, a, b, c, 10, 0x02441453, 9) \
  S(F2, c, d, a, b, 15, 0xd8a1e681, 14) S(F2, b, c, d, a, 4, 0xe7d3fbc8, 20) \
  S(F2, a, b, c, d, 9, 0x21e1cde6, 5) S(F2, d, a, b, c, 14, 0xc33707d6, 9) \
  S(F2, c, d, a, b, 3, 0xf4d50d87, 14) S(F2, b, c, d, a, 8, 0x455a14ed, 20) \
  S(F2, a, b, c, d, 13, 0xa9e3e905, 5) S(F2, d, a, b, c, 2, 0xfcefa3f8, 9) \
  S(F2, c, d, a, b, 7, 0x676f02d9, 14) S(F2, b, c, d, a, 12, 0x8d2a4c8a, 20) \
  S(F3, a, b, c, d, 5, 0xfffa3942, 4) S(F3, d, a, b, c, 8, 0x8771f681, 11) \
  S(F3, c, d, a, b, 11, 0x6d9d6122, 16) S(F3, b, c, d, a, 14, 0xfde5380c, 23) \
  S(F3, a, b, c, d, 1, 0xa4beea44, 4) S(F3, d, a, b, c, 4, 0x4bdecfa9, 11) \
  S(F3, c, d, a, b, 7, 0xf6bb4b60, 16) S(F3, b, c, d, a, 10, 0xbebfbc70, 23) \
  S(F3, a, b, c, d, 13, 0x289b7ec6, 4) S(F3, d, a, b, c, 0, 0xeaa127fa, 11) \
  S(F3, c, d, a, b, 3, 0xd4ef3085, 16) S(F3, b, c, d, a, 6, 0x04881d05, 23) \
  S(F3, a, b, c, d, 9, 0xd9d4d039, 4) S(F3, d, a, b, c, 12, 0xe6db99e5, 11) \
  S(F3, c, d, a, b, 15, 0x1fa27cf8, 16) S(F3, b, c, d, a, 2, 0xc4ac5665, 23) \
  S(F4, a, b, c, d, 0, 0xf4292244, 6) S(F4, d, a, b, c, 7, 0x432aff97, 10) \
  S(F4, c, d, a, b, 14, 0xab9423a7, 15) S(F4, b, c, d, a, 5, 0xfc93a039, 21) \
  S(F4, a, b, c, d, 12, 0x655b59c3, 6) S(F4, d, a, b, c, 3, 0x8f0ccc92, 10) \
  S(F4, c, d, a, b, 10, 0xffeff47d, 15) S(F4, b, c, d, a, 1, 0x85845dd1, 21) \
  S(F4, a, b, c, d, 8, 0x6fa87e4f, 6) S(F4, d, a, b, c, 15, 0xfe2ce6e0, 10) \
  S(F4, c, d, a, b, 6, 0xa3014314, 15) S(F4, b, c, d, a, 13, 0x4e0811a1, 21) \
  S(F4, a, b, c, d, 4, 0xf7537e82, 6) S(F4, d, a, b, c, 11, 0xbd3af235, 10) \
  S(F4, c, d, a, b, 2, 0x2ad7d2bb, 15) S(F4, b, c, d, a, 9, 0xeb86d391, 21)
// clang-format on

// One step: w = x + ((w + F(x, y, z) + word g of the block + k) <<< s). The word and the
// constant do not depend on the previous step and go in first.
#define STEP(F, w, x, y, z, p, g, k, s) \
  w += Word(p, g) + UINT32_C(k);        \
  MD5_##F(w, x, y, z)                   \
  w = RotateLeft(w, s) + x;
#define STEP1(F, w, x, y, z, g, k, s) STEP(F, w##0, x##0, y##0, z##0, p0, g, k, s)
#define STEP2(F, w, x, y, z, g, k, s) \
  STEP(F, w##0, x##0, y##0, z##0, p0, g, k, s) STEP(F, w##1, x##1, y##1, z##1, p1, g, k, s)

void Rounds1(uint32_t* state, const unsigned char* p0, size_t blocks) {
  uint32_t a0 = state[0], b0 = state[1], c0 = state[2], d0 = state[3];
  for (; blocks > 0; --blocks, p0 += Md5Lane::kBlock) {
    const uint32_t a = a0, b = b0, c = c0, d = d0;
    MD5_STEPS(STEP1)
    a0 += a;
    b0 += b;
    c0 += c;
    d0 += d;
  }
  state[0] = a0;
  state[1] = b0;
  state[2] = c0;
  state[3] = d0;
}

// Both messages' steps in turn, in plain variables: the compiler keeps the two states in
// registers and overlaps their chains.
void Rounds2(uint32_t* first, const unsigned char* p0, uint32_t* second, const unsigned char* p1,
             size_t blocks) {
  uint32_t a0 = first[0], b0 = first[1], c0 = first[2], d0 = first[3];
  uint32_t a1 = second[0], b1 = second[1], c1 = second[2], d1 = second[3];
  for (; blocks > 0; --blocks, p0 += Md5Lane::kBlock, p1 += Md5Lane::kBlock) {
    const uint32_t aa0 = a0, bb0 = b0, cc0 = c0, dd0 = d0;
    const uint32_t aa1 = a1, bb1 = b1, cc1 = c1, dd1 = d1;
    MD5_STEPS(STEP2)
    a0 += aa0;
    b0 += bb0;
    c0 += cc0;
    d0 += dd0;
    a1 += aa1;
    b1 += bb1;
    c1 += cc1;
    d1 += dd1;
  }
  first[0] = a0;
  first[1] = b0;
  first[2] = c0;
  first[3] = d0;
  second[0] = a1;
  second[1] = b1;
  second[2] = c1;
  second[3] = d1;
}

#undef STEP2
#undef STEP1
#undef STEP
#undef MD5_STEPS

}  // namespace

void Md5Lane::Blocks(const void* bytes, size_t blocks) {
  Rounds1(state_, static_cast<const unsigned char*>(bytes), blocks);
  length_ += blocks * kBlock;
}

void Md5Lane::Blocks2(Md5Lane& first, const void* firstBytes, Md5Lane& second,
                      const void* secondBytes, size_t blocks) {
  Rounds2(first.state_, static_cast<const unsigned char*>(firstBytes), second.state_,
          static_cast<const unsigned char*>(secondBytes), blocks);
  first.length_ += blocks * kBlock;
  second.length_ += blocks * kBlock;
}

Md5Digest Md5Lane::Finish(const void* bytes, size_t count) {
  const auto* p = static_cast<const unsigned char*>(bytes);
  const size_t whole = count / kBlock;
  Blocks(p, whole);
  p += whole * kBlock;
  count -= whole * kBlock;
  const uint64_t bits = (length_ + count) * 8;
  // The rest, a 1 bit, zeros, and the length in bits: one block, or two when the rest
  // leaves no room for the length.
  unsigned char last[2 * kBlock] = {};
  if (count > 0) std::memcpy(last, p, count);
  last[count] = 0x80;
  const size_t blocks = count < kBlock - 8 ? 1 : 2;
  for (int i = 0; i < 8; ++i)
    last[blocks * kBlock - 8 + i] = static_cast<unsigned char>(bits >> (8 * i));
  Blocks(last, blocks);
  Md5Digest digest{};
  for (int i = 0; i < 16; ++i) digest[i] = static_cast<uint8_t>(state_[i / 4] >> (8 * (i % 4)));
  return digest;
}

std::string Md5Text(const Md5Digest& digest) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string text(32, '0');
  for (size_t i = 0; i < digest.size(); ++i) {
    text[2 * i] = kHex[digest[i] >> 4];
    text[2 * i + 1] = kHex[digest[i] & 15];
  }
  return text;
}

}  // namespace strumio
