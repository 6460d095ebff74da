// The report URLs as they arrive at the report server: keys in their order, texts in URL
// component encoding. A recording server stands in for the report host here (the tracker's
// collector keeps keys by name, see strategy_change_test).

#include <gtest/gtest.h>

#include <chrono>
#include <regex>
#include <string>
#include <thread>

#include "common/url_encoding.h"
#include "common/video_context.h"
#include "origin_world.h"
#include "strumio/strumio.h"
#include "support/request_recorder.h"
#include "support/scripted_server.h"
#include "video/download_manager.h"

namespace strumio::test {
namespace {

using namespace std::chrono_literals;

TEST(Reports, DownloadReportsCarryTheirKeysInOrderWithEncodedValues) {
  RequestRecorder reports;
  ScriptedServer reportServer(RecordAndAnswer(
      reports, [](const ScriptedRequest&) { return HttpAnswer("200 OK", "GIF89a"); }));
  OriginWorld world;
  ASSERT_TRUE(world.Start("reportHost = 127.0.0.1:" + std::to_string(reportServer.Port()) + "\n"));
  const std::string video = VideoBytes(300000);
  const std::string url = world.Publish("v.flv", video);
  ASSERT_TRUE(Init("user one", 0, world.CacheDir().c_str(), 0));

  // A plain request, then a dragged one for the same video.
  const std::string referer = "http://page.example/\xC4\xE3?a=1&b=~'";
  const std::string host = "127.0.0.1:" + std::to_string(world.Nginx().Port());
  const std::string plainHeader =
      "GET /v.flv HTTP/1.1\r\nHost: " + host + "\r\nReferer: " + referer + "\r\n\r\n";
  const int32_t plain = FetchData(plainHeader.c_str(), 0, url.c_str(), 0, RecordHeader, RecordData);
  ASSERT_TRUE(WaitForBodyEnds(plain, 1, 30s));
  ASSERT_TRUE(reports.WaitForCount(1, 10s));
  const std::string draggedUrl = url + "?start=4096";
  const std::string draggedHeader = "GET /v.flv?start=4096 HTTP/1.1\r\nHost: " + host + "\r\n\r\n";
  const int32_t dragged =
      FetchData(draggedHeader.c_str(), 0, draggedUrl.c_str(), 0, RecordHeader, RecordData);
  ASSERT_TRUE(WaitForBodyEnds(dragged, 1, 30s));
  ASSERT_TRUE(reports.WaitForCount(2, 10s));

  const std::string encodedUrl = UrlComponentEncode(url);
  const std::string length = std::to_string(video.size());
  // The first request finds no metafile at the tracker (its UDP side fails with -1) and
  // publishes one; the dragged one then has it, and both sides work on it.
  // The dragged one finds the video's one fragment in the cache the first one filled.
  auto tail = [&](int udpResult, const std::string& cached) {
    return "&httpsize=" + length + "&udpsize=0&httpresult=0&udpresult=" +
           std::to_string(udpResult) + "&version=" + LibraryVersion() + "&cachesize=" + cached +
           " HTTP/1.1";
  };
  const auto requests = reports.Requests();
  EXPECT_EQ(std::regex_replace(std::string(requests[0].RequestLine()),
                               std::regex("&loadtime=[0-9]+&"), "&loadtime=T&"),
            "GET /video_download.gif?uid=user%20one&strategy=HTTP%20Only&url=" + encodedUrl +
                "&drag=0&response=200&contentlength=" + length +
                "&contenttype=video%2Fx-flv&referer=http%3A%2F%2Fpage.example%2F%C4%E3%3Fa%3D1%26b"
                "%3D%7E%27&loadtime=T" +
                tail(-1, "0"));
  // Whether the cache's copy of the fragment got counted before the origin's bytes ended
  // the request is a race between the two sides; either count is a true report.
  const std::string secondLine = std::regex_replace(
      std::regex_replace(std::string(requests[1].RequestLine()), std::regex("&loadtime=[0-9]+&"),
                         "&loadtime=T&"),
      std::regex("&cachesize=(0|" + length + ") "), "&cachesize=C ");
  EXPECT_EQ(secondLine,
            "GET /video_download.gif?uid=user%20one&strategy=Http%20and%20Udp&url=" +
                UrlComponentEncode(draggedUrl) + "&drag=1&response=200&contentlength=" + length +
                "&contenttype=video%2Fx-flv&referer=&loadtime=T" + tail(0, "C"));

  // The dragged body is not the whole video: nothing more is cached, and the plain one's
  // metafile stays the published one.
  EXPECT_EQ(Listing(world.CacheDir()).size(), 1u);
  const ProxyCalls draggedCalls = ProxyCallsOf(dragged);
  EXPECT_TRUE(draggedCalls.body == video);
}

}  // namespace
}  // namespace strumio::test
