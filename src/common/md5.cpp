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

#include "common/md5_steps.inc"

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
