#pragma once

#include <cstdint>
#include <string>

namespace strumio {

// Where the tracker and the report server are, from the settings, read at each call.
// Hosts are "[http://|https://]host[:port]"; the HTTP port is the one in the host text,
// 80 when none (443 after "https://"). Without a scheme the server speaks plain HTTP.
std::string TrackerHost();         // setting trackerHost, default "127.0.0.1:8060"
std::string TrackerBaseUrl();      // scheme (default "http://") + host[:port]
std::string TrackerHostName();     // TrackerHost() without its scheme and port
uint16_t TrackerHttpPort();        // the port of TrackerHost()
uint16_t TrackerProbePort();       // setting trackerProbePort, default 53129
uint16_t TrackerAnnouncePort();    // setting trackerAnnouncePort, default 81
std::string ReportHost();          // setting reportHost, default "127.0.0.1:8060"
std::string ReportBaseUrl();       // as TrackerBaseUrl(), of ReportHost()

// Splits "host[:port]"; false when the port is present but not a number in 1..65535.
bool SplitHostPort(const std::string& hostPort, std::string& host, uint16_t& port,
                   uint16_t defaultPort);

}  // namespace strumio
