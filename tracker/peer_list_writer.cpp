/*
 * Renders a peer record as one peer-list entry, in a direct form or in a relayed form that also
 * carries the node id and the parent's address.
 */
#include "peer_list_writer.h"

#include "common/socket_address.h"
#include "p2p/wire_protocol.h"

namespace strumio::tracker {

namespace {

// Six characters that the reader skips; they must not begin a direct entry.
constexpr const char* kRelayedPrefix = "relay:";

std::string AddressText(uint32_t networkAddress, uint16_t hostPort) {
  Ipv4SocketAddress address;
  address.address = networkAddress;
  // The address is copied as it stands, while the port arrives in host order and is swapped here.
  address.port = htons(hostPort);
  return address.Text();
}

}  // namespace

std::string NodeIdText(const Md5Digest& userDigest) {
  const std::string hex = DigestToText(userDigest);
  return hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" +
         hex.substr(16, 4) + "-" + hex.substr(20, 12);
}

std::string PeerListEntryText(const PeerRecord& peer) {
  const std::string publicAddress = AddressText(peer.sourceAddress, peer.sourcePort);
  const bool direct =
      peer.sourceAddress == peer.declaredAddress && peer.sourcePort == peer.declaredPort;
  // Zero in either parent field means no parent, so such a peer is listed at its public address.
  if (direct || peer.parentPort == 0 || peer.parentAddress == 0) {
    return "h2tp://" + publicAddress;
  }
  return kRelayedPrefix + publicAddress + "@" + NodeIdText(peer.userDigest) + "@" +
         AddressText(peer.parentAddress, peer.parentPort);
}

}  // namespace strumio::tracker
