/*
 * Turns the figures of one request into a GET URL and hands it to the host library's
 * push_pingback. The Send functions fetch the base URL, let the matching URL builder append path
 * and query, queue the result and log it. Nothing is kept between calls, and the builders depend
 * only on their arguments.
 */
#include "video/video_report.h"

#include "common/endpoints.h"
#include "common/log_channels.h"
#include "common/url_encoding.h"
#include "hostkit/hostkit.h"

namespace strumio {

// The base goes in unencoded and the path brings its own slash, so the base must end without one.
// Empty texts and zero numbers still get their key, which keeps the key order fixed.
std::string VideoReport::DownloadUrl(const std::string& reportBaseUrl, const Download& report) {
  std::string url = reportBaseUrl;
  url += "/video_download.gif?uid=" + UrlComponentEncode(report.userId);
  url += "&strategy=" + UrlComponentEncode(report.strategy);
  url += "&url=" + UrlComponentEncode(report.url);
  // The std::string is needed because two C strings cannot be joined with +.
  url += std::string("&drag=") + (report.drag ? "1" : "0");
  // Encoding keeps an '&' or '=' inside a value from being read as the start of another key.
  url += "&response=" + UrlComponentEncode(report.response);
  url += "&contentlength=" + std::to_string(report.contentLength);
  url += "&contenttype=" + UrlComponentEncode(report.contentType);
  url += "&referer=" + UrlComponentEncode(report.referer);
  url += "&loadtime=" + std::to_string(report.loadTime);
  url += "&httpsize=" + std::to_string(report.httpSize);
  url += "&udpsize=" + std::to_string(report.udpSize);
  url += "&httpresult=" + std::to_string(report.httpResult);
  url += "&udpresult=" + std::to_string(report.udpResult);
  url += "&version=" + UrlComponentEncode(report.version);
  url += "&cachesize=" + std::to_string(report.cacheSize);
  return url;
}

std::string VideoReport::ChangeUrl(const std::string& reportBaseUrl, const Change& report) {
  std::string url = reportBaseUrl;
  url += "/video_change.gif?uid=" + UrlComponentEncode(report.userId);
  url += "&strategy=" + UrlComponentEncode(report.strategy);
  url += "&url=" + UrlComponentEncode(report.url);
  url += "&fragment=" + UrlComponentEncode(report.fragment);
  url += "&peer=" + std::to_string(report.peers);
  url += "&loadtime=" + std::to_string(report.loadTime);
  url += "&version=" + UrlComponentEncode(report.version);
  return url;
}

void VideoReport::SendDownload(int32_t id, const Download& report) {
  const std::string url = DownloadUrl(ReportBaseUrl(), report);
  // The result is only logged, so a caller never learns whether queuing worked.
  const int result = push_pingback(url.c_str());
  VLOG("VideoDownloader %d PingBack Download: \n%s\nreturn value = %d \n", id, url.c_str(), result);
}

void VideoReport::SendChange(int32_t id, const Change& report) {
  const std::string url = ChangeUrl(ReportBaseUrl(), report);
  const int result = push_pingback(url.c_str());
  // Only the prefix and the URL's path tell this line from SendDownload's.
  VLOG("DownloadStrategy %d PingBack Download: \n%s\nreturn value = %d \n", id, url.c_str(),
       result);
}

}  // namespace strumio
