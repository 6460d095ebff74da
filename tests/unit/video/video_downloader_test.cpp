#include "video/video_downloader.h"

#include <gtest/gtest.h>

#include <string>

namespace strumio {
namespace {

using Kind = VideoDownloader::StrategyKind;

TEST(VideoDownloaderUrls, DragPatternsMatchWholeUrlsAndGiveTheKeyUrl) {
  struct Case {
    const char* url;
    int32_t pattern;  // -1: not dragged
    const char* keyUrl;
  };
  const Case cases[] = {
      {"http://v.example/tv/12345678/a.mp4?start=30&key=ab12", 0,
       "http://v.example/tv/12345678/a.mp4"},
      {"http://v.example/a/b.flv?start=1024", 1, "http://v.example/a/b.flv"},
      {"http://v.example/a/b.flv?start=", 1, "http://v.example/a/b.flv"},
      {"http://v.example/a/b.mp4?start=77", 2, "http://v.example/a/b.mp4"},
      {"http://v.example/flv/x/b.flv?12345&&id=tudoukey=k1&id=tudou&tflvbegin=10&tflvend=99", 3,
       "http://v.example/flv/x/b.flv"},
      {"http://v.example/mp4/x/b.f4v?54321&key=k2&id=tudou&tflvbegin=0&tflvend=5", 4,
       "http://v.example/mp4/x/b.f4v"},
      // Not a drag: other queries, a start that is not only digits, a short number.
      {"http://v.example/a/b.flv?start=12&x=1", -1, "http://v.example/a/b.flv"},
      {"http://v.example/a/b.flv?start=12a", -1, "http://v.example/a/b.flv"},
      {"http://v.example/a/b.flv?id=3", -1, "http://v.example/a/b.flv"},
      {"http://v.example/mp4/x/b.f4v?4321&key=k2&id=tudou&tflvbegin=0&tflvend=5", -1,
       "http://v.example/mp4/x/b.f4v"},
      {"http://v.example/tv/1234567/a.mp4?start=30&key=ab", -1,
       "http://v.example/tv/1234567/a.mp4"},
      {"http://v.example/a/b.flv", -1, "http://v.example/a/b.flv"},
  };
  for (const Case& c : cases) {
    const VideoDownloader::Classification result = VideoDownloader::ClassifyUrl(c.url);
    EXPECT_EQ(result.dragged, c.pattern >= 0) << c.url;
    EXPECT_EQ(result.patternIndex, c.pattern) << c.url;
    EXPECT_EQ(result.keyUrl, c.keyUrl) << c.url;
  }
}

TEST(VideoDownloaderUrls, UdpOnlyPatternsTable) {
  const std::pair<const char*, bool> cases[] = {
      {"http://v.example/tv/12345678/a.mp4", true},
      {"http://v.example/tv/12345678/a.mp4.part", true},
      {"http://v.example/youku/x/a.flv", true},
      {"http://v.example/youku/a.mp4", true},
      {"http://v.example/tv/1234567/a.mp4", false},
      {"http://v.example/tv/12345678/a.flv", false},
      {"http://v.example/other/a.flv", false},
      {"https://v.example/youku/a.flv", false},
  };
  for (const auto& [url, udpOnly] : cases)
    EXPECT_EQ(VideoDownloader::IsUdpOnlyUrl(url), udpOnly) << url;
}

TEST(VideoDownloaderChoice, PicksTheStrategyFromWhatTheDownloadersFoundOut) {
  VideoDownloader::ChoiceInputs ready;
  ready.timeoutStatus = 0;
  ready.responseCode = "200";
  ready.metafileKnown = true;
  ready.hasContentLength = true;
  ready.metafileContentLength = 5000000;
  ready.httpContentLength = 5000000;
  ready.peers = 30;
  ready.peerNumber = 20;
  ready.keyUrl = "http://v.example/youku/a.flv";

  struct Case {
    const char* what;
    void (*change)(VideoDownloader::ChoiceInputs&);
    Kind expected;
  };
  const Case cases[] = {
      {"enough peers, UDP-only URL", [](auto&) {}, Kind::kUdpOnly},
      {"dragged", [](auto& in) { in.dragged = true; }, Kind::kDragUdpOnly},
      {"just enough peers", [](auto& in) { in.peers = 20; }, Kind::kHttpUdp},
      {"other URL family", [](auto& in) { in.keyUrl = "http://v.example/a.flv"; }, Kind::kHttpUdp},
      {"no content length", [](auto& in) { in.hasContentLength = false; }, Kind::kHttpOnly},
      {"UDP late", [](auto& in) { in.timeoutStatus = 2; }, Kind::kHttpOnly},
      {"UDP late, dragged",
       [](auto& in) {
         in.timeoutStatus = 2;
         in.dragged = true;
       },
       Kind::kDragHttpOnly},
      {"wait failed", [](auto& in) { in.timeoutStatus = -1; }, Kind::kHttpOnly},
      {"no metafile", [](auto& in) { in.metafileKnown = false; }, Kind::kHttpOnly},
      {"206", [](auto& in) { in.responseCode = "206"; }, Kind::kHttpOnly},
      {"metafile shorter", [](auto& in) { in.metafileContentLength = 4999999; }, Kind::kHttpOnly},
      {"metafile longer (a drag)", [](auto& in) { in.metafileContentLength = 9000000; },
       Kind::kUdpOnly},
      {"HTTP late, few peers",
       [](auto& in) {
         in.timeoutStatus = 1;
         in.peers = 3;
       },
       Kind::kHttpOnly},
      {"HTTP late, many peers", [](auto& in) { in.timeoutStatus = 1; }, Kind::kUdpOnly},
  };
  for (const Case& c : cases) {
    VideoDownloader::ChoiceInputs inputs = ready;
    c.change(inputs);
    EXPECT_EQ(VideoDownloader::ChooseStrategyKind(inputs), c.expected) << c.what;
  }
}

TEST(VideoDownloaderChange, TheNewDownloadersStartAtTheOffsetAndSaveFromTheNextWholeFragment) {
  struct Case {
    uint32_t offset;
    int16_t fragmentIndex;
    int32_t fragmentFill;
    int16_t firstFragment;
  };
  // Fragment 3, last block 99 handed over: (3 * 2048 + 100) * 1024.
  for (const Case& c : {Case{6393856, 3, 102400, 4}, Case{4194304, 2, 0, 2}, Case{0, 0, 0, 0},
                        Case{2097151, 0, 2097151, 1}}) {
    const VideoDownloader::ChangePoint point = VideoDownloader::ChangePointOf(c.offset);
    EXPECT_EQ(point.fragmentIndex, c.fragmentIndex) << c.offset;
    EXPECT_EQ(point.fragmentFill, c.fragmentFill) << c.offset;
    EXPECT_EQ(point.firstFragment, c.firstFragment) << c.offset;
  }
}

}  // namespace
}  // namespace strumio
