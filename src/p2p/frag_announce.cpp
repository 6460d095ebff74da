/*
 * Turns announcements of added or deleted fragments into datagrams and reads them back. A datagram
 * has a fixed part at the offsets below, followed by 16 bytes for each fragment digest.
 * BuildFragAnnouncements fills one FragAnnounce for a whole list of MD5 texts and has
 * BuildFragAnnounce write it group by group; ParseFragAnnounce reverses that layout, so a change
 * to it must be made on both sides.
 */
#include "p2p/frag_announce.h"

#include <algorithm>
#include <cstring>

#include "platform/net.h"

namespace strumio {

namespace {

// Each offset is the one before plus its field's size: 6 + 16 = 22, 22 + 4 = 26, and so on to the
// count at 52.
constexpr size_t kUserOffset = 6;
constexpr size_t kLocalAddressOffset = 22;
constexpr size_t kLocalPortOffset = 26;
constexpr size_t kUnassignedOffset = 28;
constexpr size_t kUserAgainOffset = 30;
constexpr size_t kParentAddressOffset = 46;
constexpr size_t kParentPortOffset = 50;
constexpr size_t kCountOffset = 52;
constexpr size_t kDigestSize = 16;

}  // namespace

Datagram BuildFragAnnounce(const FragAnnounce& announce) {
  const size_t count = announce.fragments.size();
  // An empty datagram tells the caller that the list was empty or too long.
  if (count == 0 || count > FragAnnounce::kMaxFragments) return {};
  Datagram out(FragAnnounce::kFixedSize + kDigestSize * count, 0);
  uint8_t* p = out.data();
  PutU32(p + kVersionOffset, ANNOUNCE_VERSION);
  p[kTypeOffset] = announce.add ? kFragAnnounceAdd : kFragAnnounceDelete;
  std::memcpy(p + kUserOffset, announce.userDigest.data(), kDigestSize);
  PutRaw32(p + kLocalAddressOffset, announce.localAddress);
  PutU16(p + kLocalPortOffset, announce.localPort);
  PutU16(p + kUnassignedOffset, announce.unassigned);
  std::memcpy(p + kUserAgainOffset, announce.userDigestAgain.data(), kDigestSize);
  PutRaw32(p + kParentAddressOffset, announce.parentAddress);
  PutU16(p + kParentPortOffset, announce.parentPort);
  p[kCountOffset] = static_cast<uint8_t>(count);
  for (size_t i = 0; i < count; ++i) {
    std::memcpy(p + FragAnnounce::kFixedSize + kDigestSize * i, announce.fragments[i].data(),
                kDigestSize);
  }
  // Last, as a field written afterwards would no longer match the checksum.
  SetPacketChecksum(out);
  return out;
}

bool BuildFragAnnouncements(bool add, std::string_view userId, const std::string& localAddress,
                            uint16_t boundPort, const Ipv4SocketAddress& parent,
                            const std::vector<std::string>& md5Names,
                            std::vector<Datagram>& datagrams) {
  in_addr local{};
  // inet_pton gives 1 only for a dotted IPv4 address, so other text ends the call before a
  // datagram is added.
  if (::inet_pton(AF_INET, localAddress.c_str(), &local) != 1) return false;
  FragAnnounce announce;
  announce.add = add;
  announce.userDigest = UserDigest(userId);
  announce.userDigestAgain = announce.userDigest;
  announce.localAddress = local.s_addr;
  announce.localPort = boundPort;
  announce.parentAddress = parent.address;
  announce.parentPort = parent.HostPort();
  // Full groups first, then the rest: one name more than kMaxFragments gives two datagrams. No
  // names give none and still return true. Each group holds at least one name, so
  // BuildFragAnnounce never returns its empty result here.
  for (size_t first = 0; first < md5Names.size(); first += FragAnnounce::kMaxFragments) {
    const size_t last = std::min(md5Names.size(), first + FragAnnounce::kMaxFragments);
    announce.fragments.clear();
    for (size_t i = first; i < last; ++i) announce.fragments.push_back(TextToDigest(md5Names[i]));
    datagrams.push_back(BuildFragAnnounce(announce));
  }
  return true;
}

AnnounceParse ParseFragAnnounce(std::span<const uint8_t> datagram, FragAnnounce& announce) {
  if (!PacketChecksumValid(datagram)) return AnnounceParse::kChecksum;
  if (datagram.size() < FragAnnounce::kFixedSize) return AnnounceParse::kShort;
  const uint8_t* p = datagram.data();
  const uint8_t type = p[kTypeOffset];
  if (type != kFragAnnounceAdd && type != kFragAnnounceDelete) return AnnounceParse::kType;
  if (GetU32(p + kVersionOffset) != ANNOUNCE_VERSION) return AnnounceParse::kVersion;
  const size_t count = p[kCountOffset];
  if (count == 0 || count > FragAnnounce::kMaxFragments) return AnnounceParse::kCount;
  // Exact, so the digest loop stays inside the datagram and extra bytes at the end are refused.
  if (datagram.size() != FragAnnounce::kFixedSize + kDigestSize * count) {
    return AnnounceParse::kLength;
  }
  // The checks all come before the first write, so a refused datagram leaves announce as the
  // caller gave it.
  announce.add = type == kFragAnnounceAdd;
  std::memcpy(announce.userDigest.data(), p + kUserOffset, kDigestSize);
  announce.localAddress = GetRaw32(p + kLocalAddressOffset);
  announce.localPort = GetU16(p + kLocalPortOffset);
  announce.unassigned = GetU16(p + kUnassignedOffset);
  std::memcpy(announce.userDigestAgain.data(), p + kUserAgainOffset, kDigestSize);
  announce.parentAddress = GetRaw32(p + kParentAddressOffset);
  announce.parentPort = GetU16(p + kParentPortOffset);
  announce.fragments.resize(count);
  for (size_t i = 0; i < count; ++i) {
    std::memcpy(announce.fragments[i].data(), p + FragAnnounce::kFixedSize + kDigestSize * i,
                kDigestSize);
  }
  return AnnounceParse::kOk;
}

}  // namespace strumio
