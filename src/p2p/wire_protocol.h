#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/md5.h"

namespace strumio {

// What every peer datagram shares: versions, type codes, the header, the packet checksum
// and the digest texts. Each datagram family has its own header beside this one
// (frag_announce.h, address_probe.h, ...) with a plain record, a builder and a
// bounds-checked parser; none of them does I/O.

using Datagram = std::vector<uint8_t>;

inline constexpr uint32_t P2P_CUR_VERSION = 20070105;
inline constexpr uint32_t ANNOUNCE_VERSION = 20071107;
inline constexpr uint32_t PGP_VERSION = 20080815;
inline constexpr uint32_t PROBE_VERSION = 20070129;

enum DatagramType : uint8_t {
  kHandShake = 1,
  kHandShakeAnswer = 2,
  kDownloadReq = 3,
  kDownloadAnswer = 4,
  kFragAnnounceAdd = 5,
  kFragAnnounceDelete = 6,
  kPgpDownloadReq = 8,
  kPgpSymbol = 9,
};

// Header of every datagram except the address probe, its answer and the keep-port
// datagram: version (u32), type (u8), checksum (u8).
inline constexpr size_t kVersionOffset = 0;
inline constexpr size_t kTypeOffset = 4;
inline constexpr size_t kChecksumOffset = 5;
inline constexpr size_t kHeaderSize = 6;

// Sum of all bytes modulo 256; a datagram is intact when this is 0.
uint8_t ByteSum(std::span<const uint8_t> bytes);
// Sets byte 5 so that the byte sum of the whole datagram becomes 0. Needs 6 bytes.
void SetPacketChecksum(std::span<uint8_t> datagram);
// The receiving side's test, over the whole received length.
bool PacketChecksumValid(std::span<const uint8_t> datagram);

// Version and type of a datagram that holds at least a header; false when shorter.
bool ReadHeader(std::span<const uint8_t> datagram, uint32_t& version, uint8_t& type);

// 16 bytes as 32 upper-case hexadecimal digits.
std::string DigestToText(const Md5Digest& digest);
// Pair i of the text (padded with spaces to 32) read as a hexadecimal number of at most
// two digits, leading spaces skipped, into byte i; a pair without a digit gives 0.
Md5Digest TextToDigest(std::string_view text);
// The user digest of the announcements: the user id without its "-", as a digest.
Md5Digest UserDigest(std::string_view userId);

// Little-endian fields and raw copies, for builders and parsers that have checked the
// length first.
inline void PutU16(uint8_t* at, uint16_t value) {
  at[0] = static_cast<uint8_t>(value);
  at[1] = static_cast<uint8_t>(value >> 8);
}
inline void PutU32(uint8_t* at, uint32_t value) {
  for (int i = 0; i < 4; ++i) at[i] = static_cast<uint8_t>(value >> (8 * i));
}
inline uint16_t GetU16(const uint8_t* at) {
  return static_cast<uint16_t>(at[0] | at[1] << 8);
}
inline uint32_t GetU32(const uint8_t* at) {
  return static_cast<uint32_t>(at[0]) | static_cast<uint32_t>(at[1]) << 8 |
         static_cast<uint32_t>(at[2]) << 16 | static_cast<uint32_t>(at[3]) << 24;
}
// Network-order values (IPv4 addresses) are copied as the four bytes they are in memory.
inline void PutRaw32(uint8_t* at, uint32_t networkOrder) {
  std::memcpy(at, &networkOrder, 4);
}
inline uint32_t GetRaw32(const uint8_t* at) {
  uint32_t value;
  std::memcpy(&value, at, 4);
  return value;
}

}  // namespace strumio
