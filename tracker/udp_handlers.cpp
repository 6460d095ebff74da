#include "udp_handlers.h"

#include <arpa/inet.h>

#include "p2p/address_probe.h"
#include "p2p/frag_announce.h"

namespace strumio::tracker {

std::optional<Datagram> UdpHandlers::OnProbe(std::span<const uint8_t> datagram,
                                             const sockaddr_in& from) {
  if (!IsAddressProbe(datagram)) {
    counters_.probesDropped.fetch_add(1, std::memory_order_relaxed);
    return std::nullopt;
  }
  counters_.probesAnswered.fetch_add(1, std::memory_order_relaxed);
  AddressProbeAnswer answer;
  answer.address = from.sin_addr.s_addr;
  answer.port = ntohs(from.sin_port);
  return BuildAddressProbeAnswer(answer);
}

bool UdpHandlers::OnAnnounce(std::span<const uint8_t> datagram, const sockaddr_in& from,
                             int64_t nowMs) {
  std::optional<Announcement> announcement = ParseAnnounce(datagram, from);
  return announcement && RecordAnnounces({std::move(*announcement)}, nowMs);
}

std::optional<Announcement> UdpHandlers::ParseAnnounce(std::span<const uint8_t> datagram,
                                                       const sockaddr_in& from) {
  FragAnnounce announce;
  // Both copies of the user digest are built from the same user id; two different ones
  // mean a damaged or forged datagram.
  if (ParseFragAnnounce(datagram, announce) != AnnounceParse::kOk ||
      announce.userDigest != announce.userDigestAgain) {
    counters_.announceDropped.fetch_add(1, std::memory_order_relaxed);
    return std::nullopt;
  }
  // The user digest is the only identity a peer sends. We take the user id to be a GUID
  // text (8-4-4-4-12 hexadecimal digits), so the digest written back in that shape is the
  // peer's id in the tree overlay, which the peer list hands to relaying downloaders.
  Announcement announcement;
  PeerRecord& peer = announcement.peer;
  peer.userDigest = announce.userDigest;
  peer.declaredAddress = announce.localAddress;
  peer.declaredPort = announce.localPort;
  peer.sourceAddress = from.sin_addr.s_addr;
  peer.sourcePort = ntohs(from.sin_port);
  peer.parentAddress = announce.parentAddress;
  peer.parentPort = announce.parentPort;
  announcement.add = announce.add;
  announcement.fragments = std::move(announce.fragments);
  return announcement;
}

bool UdpHandlers::ParentListable(const PeerRecord& peer, int64_t nowMs) {
  const bool direct =
      peer.sourceAddress == peer.declaredAddress && peer.sourcePort == peer.declaredPort;
  // Only the relayed form of a peer behind a NAT names its parent.
  if (direct || peer.parentAddress == 0 || peer.parentPort == 0) return true;
  if (peer.parentAddress == peer.sourceAddress) return true;
  for (const auto& [address, port] : parentCheck_.trusted)
    if (address == peer.parentAddress && port == peer.parentPort) return true;
  bool verified = false;
  if (store_.AddressVerified(peer.parentAddress, peer.parentPort,
                             nowMs - parentCheck_.lifetimeMs, verified) &&
      verified)
    return true;
  counters_.parentsUnverified.fetch_add(1, std::memory_order_relaxed);
  if (parentCheck_.probe) parentCheck_.probe(peer.parentAddress, peer.parentPort);
  return false;
}

bool UdpHandlers::RecordAnnounces(const std::vector<Announcement>& given, int64_t nowMs) {
  if (given.empty()) return true;
  std::vector<Announcement> checked;
  if (parentCheck_.enabled) {
    checked = given;
    for (Announcement& announcement : checked) {
      if (ParentListable(announcement.peer, nowMs)) continue;
      // Listed at its public address, as a peer without a parent.
      announcement.peer.parentAddress = 0;
      announcement.peer.parentPort = 0;
    }
  }
  const std::vector<Announcement>& announcements = parentCheck_.enabled ? checked : given;
  if (!store_.RecordAnnounces(announcements, nowMs)) {
    counters_.storageFailures.fetch_add(1, std::memory_order_relaxed);
    counters_.announceDropped.fetch_add(announcements.size(), std::memory_order_relaxed);
    return false;
  }
  for (const Announcement& announcement : announcements) {
    (announcement.add ? counters_.announceAdd : counters_.announceDelete)
        .fetch_add(1, std::memory_order_relaxed);
  }
  return true;
}

}  // namespace strumio::tracker
