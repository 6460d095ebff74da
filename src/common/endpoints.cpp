#include "common/endpoints.h"

#include <charconv>
#include <string_view>

#include "platform/settings.h"

namespace strumio {

namespace {

constexpr std::string_view kHttp = "http://";
constexpr std::string_view kHttps = "https://";

// A host setting may begin with its scheme; plain HTTP when it has none.
struct Endpoint {
  std::string scheme;
  std::string hostPort;
};
Endpoint EndpointOf(std::string text) {
  for (const std::string_view scheme : {kHttp, kHttps})
    if (text.starts_with(scheme)) {
      text.erase(0, scheme.size());
      // "https://host:port/" names the same place as without the slash.
      while (!text.empty() && text.back() == '/') text.pop_back();
      return {std::string(scheme), text};
    }
  return {std::string(kHttp), text};
}

uint16_t DefaultPortOf(const Endpoint& endpoint) { return endpoint.scheme == kHttps ? 443 : 80; }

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
std::string TrackerBaseUrl() {
  const Endpoint endpoint = EndpointOf(TrackerHost());
  return endpoint.scheme + endpoint.hostPort;
}

std::string TrackerHostName() {
  const Endpoint endpoint = EndpointOf(TrackerHost());
  std::string host;
  uint16_t port;
  SplitHostPort(endpoint.hostPort, host, port, DefaultPortOf(endpoint));
  return host;
}

uint16_t TrackerHttpPort() {
  const Endpoint endpoint = EndpointOf(TrackerHost());
  std::string host;
  uint16_t port;
  SplitHostPort(endpoint.hostPort, host, port, DefaultPortOf(endpoint));
  return port;
}

uint16_t TrackerProbePort() { return PortSetting("trackerProbePort", 53129); }
uint16_t TrackerAnnouncePort() { return PortSetting("trackerAnnouncePort", 81); }
std::string ReportHost() { return platform::TextSettingOr("reportHost", "127.0.0.1:8060"); }
std::string ReportBaseUrl() {
  const Endpoint endpoint = EndpointOf(ReportHost());
  return endpoint.scheme + endpoint.hostPort;
}

}  // namespace strumio
