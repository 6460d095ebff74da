/*
 * Turns the tracker's text answer into peer entries in two stages: ParsePeerListResponse cuts the
 * answer into lines, and ParsePeerEntry splits one such line into addresses, ports and a node id.
 * Both read views of the caller's text and copy out the parts they keep. The helpers check each
 * address and port, so a malformed one fails the entry and not the list.
 */
#include "p2p/peer_list.h"

#include "common/log_channels.h"
#include "platform/net.h"

namespace strumio {

namespace {

constexpr std::string_view kLineEnd = "\r\n";
constexpr std::string_view kOk = "OK\r\n";
constexpr size_t kShortestEntry = 6;
constexpr size_t kRelayPrefix = 6;
constexpr size_t kDirectPrefix = 7;

bool ParsePort(std::string_view text, uint16_t& port) {
  // The limit of five digits keeps value at 99999 or below, so the sum cannot wrap before the
  // range check: "70000" passes the loop and is refused after it.
  if (text.empty() || text.size() > 5) return false;
  uint32_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<uint32_t>(c - '0');
  }
  if (value > 65535) return false;
  port = static_cast<uint16_t>(value);
  return true;
}

bool IsDottedAddress(std::string_view text) {
  in_addr ignored{};
  return ::inet_pton(AF_INET, std::string(text).c_str(), &ignored) == 1;
}

// "a.b.c.d:port" split at the given colon.
bool SplitAddress(std::string_view text, size_t colon, std::string& address, uint16_t& port) {
  if (colon == std::string_view::npos) return false;
  const std::string_view dotted = text.substr(0, colon);
  if (!IsDottedAddress(dotted) || !ParsePort(text.substr(colon + 1), port)) return false;
  address = std::string(dotted);
  return true;
}

}  // namespace

int32_t ParsePeerListResponse(std::string_view response, int32_t id, const std::string& md5,
                              std::vector<std::string>& peerList) {
  if (!response.starts_with(kOk) || response.size() <= kOk.size()) {
    VLOG(" UDP %d Get peerlist failed, md5: %s\n", id, md5.c_str());
    return -1;
  }
  const std::string_view body = response.substr(kOk.size());
  peerList.clear();
  std::string accepted;
  size_t start = 0;
  size_t end = body.find(kLineEnd);
  // Text behind the last line end is ignored: a body of "abcdef\r\nxyz" gives the one entry
  // "abcdef".
  while (end != std::string_view::npos) {
    const std::string_view line = body.substr(start, end - start);
    if (line.size() >= kShortestEntry) {
      peerList.emplace_back(line);
      accepted.append(line);
      accepted.append(kLineEnd);
    }
    start = end + kLineEnd.size();
    end = body.find(kLineEnd, start);
    if (end == start) {
      VLOG(" UDP %d Get peerlist failed, md5: %s\n", id, md5.c_str());
      return -1;
    }
  }
  VLOG(" UDP %d Get peerlist succeed: \r\n%s\n", id, accepted.c_str());
  return 0;
}

bool ParsePeerEntry(std::string_view entry, PeerEntry& peer) {
  PeerEntry parsed;
  if (entry.starts_with("h2tp://") || entry.starts_with("s2tp://")) {
    const std::string_view rest = entry.substr(kDirectPrefix);
    if (!SplitAddress(rest, rest.rfind(':'), parsed.address, parsed.port)) return false;
    // Copied over once everything has parsed, so a refused entry leaves the caller's peer as it
    // was.
    peer = parsed;
    return true;
  }
  if (entry.size() < kRelayPrefix) return false;
  const std::string_view rest = entry.substr(kRelayPrefix);
  // The node id may itself hold "@": only the first and the last one separate.
  const size_t first = rest.find('@');
  const size_t last = rest.rfind('@');
  if (first == std::string_view::npos || first == last) return false;
  const std::string_view peerPart = rest.substr(0, first);
  const std::string_view relayPart = rest.substr(last + 1);
  parsed.relayed = true;
  parsed.nodeId = std::string(rest.substr(first + 1, last - first - 1));
  if (!SplitAddress(peerPart, peerPart.find(':'), parsed.address, parsed.port) ||
      !SplitAddress(relayPart, relayPart.find(':'), parsed.relayAddress, parsed.relayPort)) {
    return false;
  }
  peer = parsed;
  return true;
}

}  // namespace strumio
