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
         "                       [--max-connections N] [--name TEXT]\n"
         "Port 0 picks a free port; the ports in use are printed on the first line.\n";
}

bool ParseTrackerOptions(int argc, char** argv, TrackerOptions& options, std::string& error) {
  for (int i = 1; i < argc; ++i) {
    const std::string_view name = argv[i];
    if (i + 1 >= argc) {
      error = std::string(name) + " needs a value";
      return false;
    }
    const std::string value = argv[++i];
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
    } else if (name == "--max-peers") {
      ok = ParseNumber<int>(value, 1, 100000, options.maxPeers);
    } else if (name == "--prune-interval") {
      ok = ParseNumber<int64_t>(value, 1, 86400, options.pruneIntervalSeconds);
    } else if (name == "--max-connections") {
      ok = ParseNumber<int>(value, 1, 1000000, options.maxConnections);
    } else if (name == "--name") {
      ok = !value.empty() && value.size() <= 200;
      options.name = value;
    } else if (name == "--root") {
      std::string host;
      uint16_t port = 0;
      ok = ParseAddressPort(value, false, host, port);
      if (ok) options.roots.push_back(host + ":" + std::to_string(port));
    } else {
      error = "unknown option " + std::string(name);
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
