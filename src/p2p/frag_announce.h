#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/md5.h"
#include "common/socket_address.h"
#include "p2p/wire_protocol.h"

namespace strumio {

// FragAnnounceAdd / FragAnnounceDelete: the share client tells the tracker which
// fragments it holds or removed. 53 bytes, then 16 per fragment digest, 1 to 60 digests.
struct FragAnnounce {
  static constexpr size_t kFixedSize = 53;
  static constexpr size_t kMaxFragments = 60;
  static constexpr size_t kMaxSize = kFixedSize + 16 * kMaxFragments;  // 1013

  bool add = true;  // type 5 when true, 6 when false
  Md5Digest userDigest{};
  uint32_t localAddress = 0;  // network order
  uint16_t localPort = 0;     // host order
  uint16_t unassigned = 0;    // bytes 28-29, never given a meaning; sent as 0
  Md5Digest userDigestAgain{};
  uint32_t parentAddress = 0;  // network order, 0 without a parent
  uint16_t parentPort = 0;     // host order, 0 without a parent
  std::vector<Md5Digest> fragments;
};

enum class AnnounceParse {
  kOk,
  kChecksum,  // byte sum not 0
  kShort,     // not even the fixed part
  kType,      // neither 5 nor 6
  kVersion,   // not ANNOUNCE_VERSION
  kCount,     // count 0 or over 60
  kLength,    // length is not 53 + 16 x count
};

// The datagram for the record; empty when it holds no fragment or more than 60.
Datagram BuildFragAnnounce(const FragAnnounce& announce);

// One datagram per 60 names, in order (61 names give 60 + 1); nothing for no names.
// False, with nothing built, when localAddress is not a dotted IPv4 address.
bool BuildFragAnnouncements(bool add, std::string_view userId, const std::string& localAddress,
                            uint16_t boundPort, const Ipv4SocketAddress& parent,
                            const std::vector<std::string>& md5Names,
                            std::vector<Datagram>& datagrams);

// Checks checksum, length of the fixed part, type, version, count and exact length in that order,
// then fills announce. Reads nothing past datagram's end.
AnnounceParse ParseFragAnnounce(std::span<const uint8_t> datagram, FragAnnounce& announce);

}  // namespace strumio
