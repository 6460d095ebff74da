#include "tracker_options.h"

#include <charconv>
#include <string_view>

#include "common/socket_address.h"

namespace strumio::tracker {

namespace {

template <typename Number>
bool ParseNumber(std::string_view text, Number low, Number high, Number& out) {
  Number value{};
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size() || value < low || value > high) {
    return false;
  }
  out = value;
  return true;
}

bool ParsePort(std::string_view text, uint16_t& port) {
  return ParseNumber<uint16_t>(text, 0, 65535, port);
}

// "IP:PORT" with a dotted IPv4 address; port 0 allowed when allowZero.
bool ParseAddressPort(const std::string& text, bool allowZero, std::string& host, uint16_t& port) {
  const size_t colon = text.rfind(':');
  if (colon == std::string::npos || !ParsePort(std::string_view(text).substr(colon + 1), port)) {
    return false;
  }
  host = text.substr(0, colon);
  Ipv4SocketAddress ignored;
  return (allowZero || port != 0) && Ipv4SocketAddress::FromText(host, port, ignored);
}

}  // namespace

const char* TrackerUsage() {
  return "usage: strumio-tracker [--http ADDR:PORT] [--probe-port N] [--announce-port N]\n"
         "                       [--db PATH|:memory:|postgresql://...] [--peer-ttl SECONDS]\n"
         "                       [--max-peers N] [--prune-interval SECONDS] [--root IP:PORT]...\n"
         "                       [--max-connections N] [--name TEXT] [--keep-alive SECONDS]\n"
         "                       [--announced-parents checked|trusted]\n"
         "\n"
         "The tracker and report collector that the strumio library talks to: metafiles,\n"
         "peer lists and root nodes over HTTP, the address probe and the fragment\n"
         "announcements over UDP, usage reports as HTTP GETs; kept in SQLite or PostgreSQL.\n"
         "\n"
         "  --http ADDR:PORT          the HTTP API and the reports (default 127.0.0.1:8060);\n"
         "                            the UDP listeners bind ADDR too\n"
         "  --probe-port N            UDP port of the address probe (default 53129)\n"
         "  --announce-port N         UDP port of the announcements (default 81)\n"
         "  --db PATH|:memory:|postgresql://...\n"
         "                            the database: an SQLite file, SQLite in memory, or a\n"
         "                            PostgreSQL connection URI that several trackers share\n"
         "                            (default ./strumio-tracker.db)\n"
         "  --peer-ttl SECONDS        how long a peer's holdings count (default 1800)\n"
         "  --keep-alive SECONDS      the share clients' keep-alive period: a peer that misses\n"
         "                            three of its announcements is no longer listed (default\n"
         "                            none: --peer-ttl alone)\n"
         "  --max-peers N             entries per peer-list answer (default 64)\n"
         "  --prune-interval SECONDS  how often expired holdings go (default 60)\n"
         "  --root IP:PORT            a root node of the tree overlay; repeatable (default\n"
         "                            none)\n"
         "  --max-connections N       HTTP connections at once; more get 503 (default 10000)\n"
         "  --name TEXT               this tracker's label in /metrics (default ADDR:PORT)\n"
         "  --announced-parents checked|trusted\n"
         "                            checked (default): a tree parent that an announcement\n"
         "                            names is listed only when it is the sender's address, a\n"
         "                            --root, or a tree service that answered the tracker's\n"
         "                            probe; trusted: every named parent is listed\n"
         "  -h, --help                this text\n"
         "\n"
         "Port 0 picks a free port; the ports in use are printed on the first line:\n"
         "  strumio-tracker http=ADDR:PORT probe=N announce=N\n"
         "SIGTERM or SIGINT stops it. Exit status: 0 stopped by a signal; 1 it could not\n"
         "start (the reason on stderr); 2 a bad command line.\n";
}

bool ParseTrackerOptions(int argc, char** argv, TrackerOptions& options, std::string& error) {
  for (int i = 1; i < argc; ++i) {
    const std::string_view name = argv[i];
    if (name == "--help" || name == "-h") {
      options.help = true;
      return true;
    }
    // Parsed before the missing value is noticed, so that an unknown name is named as such.
    const bool hasValue = i + 1 < argc;
    const std::string value = hasValue ? argv[++i] : "";
    bool ok = true;
    if (name == "--http") {
      ok = ParseAddressPort(value, true, options.httpHost, options.httpPort);
    } else if (name == "--probe-port") {
      ok = ParsePort(value, options.probePort);
    } else if (name == "--announce-port") {
      ok = ParsePort(value, options.announcePort);
    } else if (name == "--db") {
      ok = !value.empty();
      options.dbPath = value;
    } else if (name == "--peer-ttl") {
      ok = ParseNumber<int64_t>(value, 1, int64_t{1} << 31, options.peerTtlSeconds);
    } else if (name == "--keep-alive") {
      ok = ParseNumber<int64_t>(value, 1, 86400, options.keepAliveSeconds);
    } else if (name == "--max-peers") {
      ok = ParseNumber<int>(value, 1, 100000, options.maxPeers);
    } else if (name == "--prune-interval") {
      ok = ParseNumber<int64_t>(value, 1, 86400, options.pruneIntervalSeconds);
    } else if (name == "--max-connections") {
      ok = ParseNumber<int>(value, 1, 1000000, options.maxConnections);
    } else if (name == "--name") {
      ok = !value.empty() && value.size() <= 200;
      options.name = value;
    } else if (name == "--announced-parents") {
      ok = value == "checked" || value == "trusted";
      options.checkParents = value != "trusted";
    } else if (name == "--root") {
      std::string host;
      uint16_t port = 0;
      ok = ParseAddressPort(value, false, host, port);
      if (ok) options.roots.push_back(host + ":" + std::to_string(port));
    } else {
      error = "unknown option " + std::string(name);
      return false;
    }
    if (!hasValue) {
      error = std::string(name) + " needs a value";
      return false;
    }
    if (!ok) {
      error = "bad value for " + std::string(name) + ": " + value;
      return false;
    }
  }
  return true;
}

}  // namespace strumio::tracker
