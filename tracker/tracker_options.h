#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace strumio::tracker {

// The command line of strumio-tracker.
struct TrackerOptions {
  std::string httpHost = "127.0.0.1";  // the UDP listeners bind this address too
  uint16_t httpPort = 8060;
  uint16_t probePort = 53129;
  uint16_t announcePort = 81;
  std::string dbPath = "./strumio-tracker.db";
  int64_t peerTtlSeconds = 30 * 60;
  int maxPeers = 64;
  int64_t pruneIntervalSeconds = 60;
  std::vector<std::string> roots;  // "IP:PORT" of the tree's root nodes
  bool help = false;               // --help or -h: print TrackerUsage() and exit 0
  std::string name;                // the tracker label of /metrics; empty: ADDR:PORT of --http
  int maxConnections = 10000;      // HTTP connections at once; more are answered 503
  // The share clients' keep-alive period; 0 when not given. A holding not announced again
  // for three periods (and half a period more for the clients' timers) is gone with its
  // peer, sooner than --peer-ttl.
  int64_t keepAliveSeconds = 0;
  // Announced tree parents are probed before they are listed (--announced-parents).
  bool checkParents = true;
};

// Announcements at or after this time are within the peer lifetime at nowMs.
inline int64_t LifetimeStartMs(const TrackerOptions& options, int64_t nowMs) {
  int64_t lifetimeMs = options.peerTtlSeconds * 1000;
  if (options.keepAliveSeconds > 0 && options.keepAliveSeconds * 3500 < lifetimeMs)
    lifetimeMs = options.keepAliveSeconds * 3500;
  return nowMs - lifetimeMs;
}

// False, with the reason in error, for an unknown option, a missing or a bad value.
// --help or -h sets help and ends the parse.
bool ParseTrackerOptions(int argc, char** argv, TrackerOptions& options, std::string& error);

// The options with their defaults, the first output line and the exit codes.
const char* TrackerUsage();

}  // namespace strumio::tracker
