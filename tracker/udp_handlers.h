#pragma once

#include <netinet/in.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <vector>

#include "p2p/wire_protocol.h"
#include "tracker_counters.h"
#include "tracker_store.h"

namespace strumio::tracker {

// What the tracker does with one datagram on each of its UDP ports, apart from the
// sockets, so that tests and the fuzzer can feed it bytes directly. Every datagram is
// untrusted: anything malformed is dropped and counted.
class UdpHandlers {
 public:
  // A tree parent that an announcement names is listed (in the relayed form of its peer)
  // only when it is the datagram's own source address, a configured root, or answered a
  // probe within the lifetime; any other is dropped from the record and probed.
  struct ParentCheck {
    bool enabled = false;
    std::vector<std::pair<uint32_t, uint16_t>> trusted;  // address (network order), port
    int64_t lifetimeMs = 0;
    std::function<void(uint32_t address, uint16_t port)> probe;
  };

  UdpHandlers(TrackerStore& store, TrackerCounters& counters)
      : store_(store), counters_(counters) {}
  // Before any datagram.
  void SetParentCheck(ParentCheck check) { parentCheck_ = std::move(check); }

  // The answer to send back to from, or nothing for a datagram that is no probe.
  std::optional<Datagram> OnProbe(std::span<const uint8_t> datagram, const sockaddr_in& from);
  // Records a valid announcement; true when it was kept.
  bool OnAnnounce(std::span<const uint8_t> datagram, const sockaddr_in& from, int64_t nowMs);
  // The announcement a datagram carries, or nothing (counted) for a malformed one.
  std::optional<Announcement> ParseAnnounce(std::span<const uint8_t> datagram,
                                            const sockaddr_in& from);
  // Records the announcements in one transaction; true when they were kept.
  bool RecordAnnounces(const std::vector<Announcement>& announcements, int64_t nowMs);

 private:
  // Whether the announced peer's parent may be listed; false also probes it.
  bool ParentListable(const PeerRecord& peer, int64_t nowMs);

  ParentCheck parentCheck_;
  TrackerStore& store_;
  TrackerCounters& counters_;
};

}  // namespace strumio::tracker
