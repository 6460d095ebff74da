#include "p2p/wire_protocol.h"

#include <algorithm>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace strumio {

namespace {

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

}  // namespace

uint8_t ByteSum(std::span<const uint8_t> bytes) {
  // Every block answer is summed twice (sent and received). Only the sum modulo 256
  // counts, so partial sums may wrap at any width that is a multiple of 8 bits.
  const uint8_t* p = bytes.data();
  size_t left = bytes.size();
  uint64_t sum = 0;
#if defined(__SSE2__)
  // Sixteen bytes a step: the absolute differences from zero are the bytes, summed into
  // two 64-bit lanes.
  const __m128i zero = _mm_setzero_si128();
  __m128i lanes = zero;
  for (; left >= 16; p += 16, left -= 16)
    lanes = _mm_add_epi64(
        lanes, _mm_sad_epu8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)), zero));
  sum = static_cast<uint32_t>(_mm_cvtsi128_si32(lanes)) +
        static_cast<uint32_t>(_mm_cvtsi128_si32(_mm_unpackhi_epi64(lanes, lanes)));
#else
  // Eight bytes at a time into four 16-bit lanes, which gain at most 2 x 255 per word and
  // so hold 128 words.
  constexpr uint64_t kEvenBytes = 0x00FF00FF00FF00FFull;
  while (left >= 8) {
    uint64_t lanes = 0;
    for (size_t words = std::min<size_t>(left / 8, 128); words > 0; --words) {
      uint64_t word;
      std::memcpy(&word, p, 8);
      lanes += (word & kEvenBytes) + ((word >> 8) & kEvenBytes);
      p += 8;
      left -= 8;
    }
    sum += (lanes & 0xFFFF) + (lanes >> 16 & 0xFFFF) + (lanes >> 32 & 0xFFFF) + (lanes >> 48);
  }
#endif
  while (left-- > 0) sum += *p++;
  return static_cast<uint8_t>(sum);
}

void SetPacketChecksum(std::span<uint8_t> datagram) {
  if (datagram.size() < kHeaderSize) return;
  datagram[kChecksumOffset] = 0;
  datagram[kChecksumOffset] = static_cast<uint8_t>(0u - ByteSum(datagram));
}

bool PacketChecksumValid(std::span<const uint8_t> datagram) {
  return ByteSum(datagram) == 0;
}

bool ReadHeader(std::span<const uint8_t> datagram, uint32_t& version, uint8_t& type) {
  if (datagram.size() < kHeaderSize) return false;
  version = GetU32(datagram.data() + kVersionOffset);
  type = datagram[kTypeOffset];
  return true;
}

std::string DigestToText(const Md5Digest& digest) {
  return Md5Text(digest);
}

Md5Digest TextToDigest(std::string_view text) {
  std::string padded(text.substr(0, 32));
  padded.resize(32, ' ');
  Md5Digest digest{};
  for (size_t i = 0; i < digest.size(); ++i) {
    const char* pair = padded.data() + 2 * i;
    const int skip = pair[0] == ' ' ? 1 : 0;
    int value = 0;
    for (int k = skip; k < 2; ++k) {
      const int digit = HexDigit(pair[k]);
      if (digit < 0) break;
      value = value * 16 + digit;
    }
    digest[i] = static_cast<uint8_t>(value);
  }
  return digest;
}

Md5Digest UserDigest(std::string_view userId) {
  std::string compact;
  for (char c : userId) {
    if (c != '-') compact.push_back(c);
  }
  return compact.empty() ? Md5Digest{} : TextToDigest(compact);
}

}  // namespace strumio
