#pragma once

#include <netinet/in.h>

#include <cstdint>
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
  UdpHandlers(TrackerStore& store, TrackerCounters& counters)
      : store_(store), counters_(counters) {}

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
  TrackerStore& store_;
  TrackerCounters& counters_;
};

}  // namespace strumio::tracker
