#include "video/video_report.h"

#include <gtest/gtest.h>

namespace strumio {
namespace {

TEST(VideoReport, DownloadReportHasItsKeysInOrderWithEncodedTexts) {
  VideoReport::Download report;
  report.userId = "user 7";
  report.strategy = "HTTP Only";
  report.url = "http://v.example:81/a/b.flv?x=1&y=2";
  report.drag = true;
  report.response = "200";
  report.contentLength = 5000000;
  report.contentType = "video/x-flv";
  report.referer = "http://r.example/\xC4\xE3~'!$()*,-._";
  report.loadTime = 1234;
  report.httpSize = 5000000;
  report.udpSize = 2048;
  report.httpResult = -2;
  report.udpResult = -1;
  report.version = "1.0.0.1";
  report.cacheSize = 3072;
  EXPECT_EQ(VideoReport::DownloadUrl("http://reports.example:8060", report),
            "http://reports.example:8060/video_download.gif?uid=user%207&strategy=HTTP%20Only"
            "&url=http%3A%2F%2Fv.example%3A81%2Fa%2Fb.flv%3Fx%3D1%26y%3D2&drag=1&response=200"
            "&contentlength=5000000&contenttype=video%2Fx-flv"
            "&referer=http%3A%2F%2Fr.example%2F%C4%E3%7E%27!$()*,-._&loadtime=1234"
            "&httpsize=5000000&udpsize=2048&httpresult=-2&udpresult=-1&version=1.0.0.1&cachesize=3072");
}

TEST(VideoReport, ChangeReportHasItsKeysInOrder) {
  VideoReport::Change report;
  report.userId = "u";
  report.strategy = "UDP Only";
  report.url = "http://v.example/a.flv";
  report.fragment = "0123456789ABCDEF0123456789ABCDEF";
  // The field peers goes out under the key peer.
  report.peers = 30;
  report.loadTime = 5;
  report.version = "1.0.0.1";
  EXPECT_EQ(VideoReport::ChangeUrl("http://r", report),
            "http://r/video_change.gif?uid=u&strategy=UDP%20Only&url=http%3A%2F%2Fv.example%2Fa."
            "flv&fragment=0123456789ABCDEF0123456789ABCDEF&peer=30&loadtime=5&version=1.0.0.1");
}

}  // namespace
}  // namespace strumio
