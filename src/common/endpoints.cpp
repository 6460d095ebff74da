/*
 * Looks up the hosts and ports of the tracker and the report server in the settings, keeping
 * nothing between calls, and puts a default in place of a port it cannot use.
 */
#include "common/endpoints.h"

#include <charconv>

#include "platform/settings.h"

namespace strumio {

namespace {

uint16_t PortSetting(const char* key, uint16_t fallback) {
  int64_t value = platform::IntSettingOr(key, fallback);
  // The range is tested on the 64-bit value: 70000 gives the fallback, where a cast first would
  // have made it 4464.
  return value > 0 && value <= 65535 ? static_cast<uint16_t>(value) : fallback;
}

}  // namespace

bool SplitHostPort(const std::string& hostPort, std::string& host, uint16_t& port,
                   uint16_t defaultPort) {
  size_t colon = hostPort.rfind(':');
  if (colon == std::string::npos) {
    host = hostPort;
    port = defaultPort;
    return true;
  }
  host = hostPort.substr(0, colon);
  unsigned value = 0;
  const char* begin = hostPort.data() + colon + 1;
  const char* end = hostPort.data() + hostPort.size();
  auto [stop, error] = std::from_chars(begin, end, value);
  // Comparing stop with end refuses trailing characters, as in "host:80x". The host is already set
  // by then, so a caller may ignore the false and go on with the default port.
  if (begin == end || error != std::errc() || stop != end || value == 0 || value > 65535) {
    port = defaultPort;
    return false;
  }
  port = static_cast<uint16_t>(value);
  return true;
}

std::string TrackerHost() { return platform::TextSettingOr("trackerHost", "127.0.0.1:8060"); }
std::string TrackerBaseUrl() { return "http://" + TrackerHost(); }

std::string TrackerHostName() {
  std::string host;
  uint16_t port;
  SplitHostPort(TrackerHost(), host, port, 80);
  return host;
}

uint16_t TrackerHttpPort() {
  std::string host;
  uint16_t port;
  // A port that cannot be read, as in "host:99999", also ends up as 80.
  SplitHostPort(TrackerHost(), host, port, 80);
  return port;
}

uint16_t TrackerProbePort() { return PortSetting("trackerProbePort", 53129); }
uint16_t TrackerAnnouncePort() { return PortSetting("trackerAnnouncePort", 81); }
std::string ReportHost() { return platform::TextSettingOr("reportHost", "127.0.0.1:8060"); }
std::string ReportBaseUrl() { return "http://" + ReportHost(); }

}  // namespace strumio
