#pragma once

#include <atomic>
#include <cstdint>

namespace strumio::tracker {

// What the tracker saw since it started, for /stats. Written from the UDP and HTTP
// threads.
struct TrackerCounters {
  std::atomic<uint64_t> announceAdd{0};
  std::atomic<uint64_t> announceDelete{0};
  std::atomic<uint64_t> announceDropped{0};  // malformed, or the storage refused them
  std::atomic<uint64_t> parentsUnverified{0};  // announced tree parents not listed
  std::atomic<uint64_t> probesAnswered{0};
  std::atomic<uint64_t> probesDropped{0};
  std::atomic<uint64_t> publications{0};
  std::atomic<uint64_t> publicationsRefused{0};
  std::atomic<uint64_t> metafilesContradicted{0};  // dropped on an origin's contradiction
  std::atomic<uint64_t> metafileQueries{0};
  std::atomic<uint64_t> peerListQueries{0};
  std::atomic<uint64_t> requestsRefused{0};      // malformed queries
  std::atomic<uint64_t> holdingsPruned{0};       // holdings forgotten by the pruning
  std::atomic<uint64_t> storageFailures{0};      // calls of the storage that failed
  std::atomic<uint64_t> bodiesTooLarge{0};       // request bodies over the limit, answered 413
  std::atomic<uint64_t> busyRefused{0};          // connection cap or buffer budget reached: 503
  std::atomic<uint64_t> connectionsTimedOut{0};  // idle, or too slow with a request
  std::atomic<uint64_t> connectionsOpen{0};      // HTTP connections now, not a count
};

}  // namespace strumio::tracker
