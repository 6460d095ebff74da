#pragma once

#include <cstdint>
#include <string>

namespace strumio {

// The usage reports of one request, sent to the report server as GET URLs through the
// host library's push_pingback. Keys are in a fixed order; text values are URL-component
// encoded, numbers are written in decimal.
class VideoReport {
 public:
  struct Download {
    std::string userId;
    std::string strategy;
    std::string url;
    bool drag = false;
    std::string response;
    int64_t contentLength = 0;
    std::string contentType;
    std::string referer;
    int64_t loadTime = 0;
    int64_t httpSize = 0;
    int64_t udpSize = 0;
    int32_t httpResult = 0;
    int32_t udpResult = 0;
    std::string version;
    // Bytes served from this machine's own fragment cache; last, so a collector that
    // reads the keys before it still reads what it always did.
    int64_t cacheSize = 0;
  };

  struct Change {
    std::string userId;
    std::string strategy;  // the strategy that failed
    std::string url;
    std::string fragment;  // the UDP downloader's current fragment digest text
    int64_t peers = 0;
    int64_t loadTime = 0;
    std::string version;
  };

  // "http://" + report host + path + query.
  static std::string DownloadUrl(const std::string& reportBaseUrl, const Download& report);
  static std::string ChangeUrl(const std::string& reportBaseUrl, const Change& report);

  // Queue the report; id names the request in the log line.
  static void SendDownload(int32_t id, const Download& report);
  static void SendChange(int32_t id, const Change& report);
};

}  // namespace strumio
