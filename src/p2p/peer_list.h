#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace strumio {

// One peer-list entry, split into its parts. A direct entry ("h2tp://" or "s2tp://")
// names the peer's UDP address; a relayed one names the peer's public address, its node
// id in the tree and the address through which it is asked to open its side.
struct PeerEntry {
  bool relayed = false;
  std::string address;  // dotted IPv4 text of the peer
  uint16_t port = 0;
  std::string nodeId;        // relayed only
  std::string relayAddress;  // relayed only
  uint16_t relayPort = 0;    // relayed only
};

// Entries of a peer-list answer ("OK\r\n" then "\r\n"-ended lines; lines under 6
// characters skipped). 0 when the list was read, possibly empty; -1 when the answer is
// not "OK\r\n" plus text (peerList unchanged) or an empty line follows a line (peerList
// keeps the entries read before it). id and md5 only name the query in the log lines.
int32_t ParsePeerListResponse(std::string_view response, int32_t id, const std::string& md5,
                              std::vector<std::string>& peerList);

// Splits one entry. False when an address or port in it is not a dotted IPv4 address or
// a decimal port, or a relayed entry lacks its two "@".
bool ParsePeerEntry(std::string_view entry, PeerEntry& peer);

}  // namespace strumio
