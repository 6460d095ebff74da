// The strategies that use the peers, against players of both downloaders' threads that
// hand over through the request's real named events: what the proxy gets, what lands in
// the cache, and where a failed request continues.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <future>
#include <thread>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "common/md5.h"
#include "common/video_context.h"
#include "downloader_players.h"
#include "http/http_downloader.h"
#include "p2p/udp_downloader.h"
#include "strategy/drag_udp_only_strategy.h"
#include "strategy/http_udp_strategy.h"
#include "strategy/udp_only_strategy.h"
#include "support/temp_dir.h"
#include "support/video_bytes.h"
#include "../http/handover_driver.h"

namespace strumio {
namespace {

namespace fs = std::filesystem;
using test::OriginPlayer;
using test::PeerPlayer;
using test::RecordingProxy;
constexpr int32_t kFragment = 2097152;

std::string Md5Of(std::string_view bytes) {
  return Md5Text(Md5::Of(bytes.data(), bytes.size()));
}

std::vector<std::string> FragmentMd5s(const std::string& video) {
  std::vector<std::string> md5s;
  for (size_t at = 0; at < video.size(); at += kFragment)
    md5s.push_back(Md5Of(std::string_view(video).substr(at, kFragment)));
  return md5s;
}

// One request: its events, both downloader objects (their threads played), the proxy.
struct Request {
  Request(int32_t number, const std::string& video)
      : number(number),
        events(test::RequestEvents(number)),
        http(std::make_unique<HttpDownloader>(number, "http://127.0.0.1:1/v.flv", nullptr,
                                              &RecordingProxy::SendData)),
        udp(std::make_unique<UDPDownloader>(number, "http://127.0.0.1:1/v.flv", nullptr,
                                            &RecordingProxy::SendData)),
        proxy(number),
        origin(number, *http),
        peers(number, *udp) {
    udp->metafile.contentLength = static_cast<int64_t>(video.size());
    udp->metafile.md5List = FragmentMd5s(video);
  }
  const int32_t number;
  std::vector<platform::Event> events;
  std::unique_ptr<HttpDownloader> http;
  std::unique_ptr<UDPDownloader> udp;
  RecordingProxy proxy;
  OriginPlayer origin;
  PeerPlayer peers;
};

class CombinedStrategyTest : public ::testing::Test {
 protected:
  void SetUp() override { FreshCache(); }
  // Each case of a table starts with an empty cache of its own.
  void FreshCache() {
    cacheDir = std::make_unique<test::TempDir>("strumio-cache");
    SetUserAndDirectory("unit-user", cacheDir->Path().string());
  }
  bool Cached(const std::string& md5) const { return fs::exists(cacheDir->Path() / md5); }
  fs::path CachePath() const { return cacheDir->Path(); }

  // Plays one request under strategy: the peers' script, the origin's response in runs of
  // 64 KiB; Download's result once both players have ended.
  static int32_t Play(Request& request, DownloadStrategy& strategy, PeerPlayer::Script script,
                      const std::string& response, int64_t originCloses = -1,
                      std::function<void(int64_t sent)> beforeRun = nullptr) {
    request.peers.Start(std::move(script));
    request.origin.Start(response, 65536, originCloses, std::move(beforeRun));
    const int32_t result = strategy.Download();
    request.origin.Join();
    request.peers.Join();
    return result;
  }

  // Http and Udp on video: the peers (holding peerVideo) do every fragment above 0 from
  // the back, then hold fragment 0 from holdBlock on (2048: nothing of it) until they are
  // stopped; the origin sends its first byte only once they have reached fragment 0.
  static int32_t PlayMeeting(Request& request, HttpUdpStrategy& strategy,
                             const std::string& video, std::string peerVideo,
                             int32_t holdBlock) {
    std::promise<void> backDone;
    std::shared_future<void> backDoneFuture = backDone.get_future().share();
    PeerPlayer::Script script;
    script.peerVideo = std::move(peerVideo);
    script.holdFragment = 0;
    script.holdBlock = holdBlock;
    script.beforeFragment = [&](int16_t fragment) {
      if (fragment == 0) backDone.set_value();
    };
    return Play(request, strategy, std::move(script), video, -1, [&](int64_t sent) {
      if (sent != 0) return;
      backDoneFuture.wait();
      // Give the peers' side its time to reach its hold.
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    });
  }

  std::unique_ptr<test::TempDir> cacheDir;
};

// The peers from the back, the origin from the front, in runs of 64 KiB; how far each
// gets before they meet is set by when the origin is let go.
TEST_F(CombinedStrategyTest, HttpAndUdpMeetAndTheCacheFinishesTheVideoExactlyOnce) {
  const std::string video = test::VideoBytes(5000000);  // fragments 2 MiB, 2 MiB, 805,696
  struct Case {
    const char* name;
    // The peers hold the back of fragment 0 from this block on and go quiet there; -1:
    // they hold nothing of it.
    int32_t holdBlock;
    int64_t maxFromOrigin;  // the meeting leaves the origin no more than this
  };
  const Case cases[] = {
      // HTTP reaches into the peers' tail of fragment 0: the tail is copied behind it.
      {"TailOfTheSharedFragment", 1024, 1114112},
      // The peers have nothing of fragment 0: HTTP completes it, then crosses.
      {"CrossingAtTheFragmentEnd", -1, kFragment},
  };
  int number = 300;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FreshCache();
    Request request(++number, video);
    HttpUdpStrategy strategy(request.number, request.http.get(), request.udp.get(),
                             &RecordingProxy::SendData);
    EXPECT_EQ(PlayMeeting(request, strategy, video, video, c.holdBlock < 0 ? 2048 : c.holdBlock),
              0);
    EXPECT_TRUE(request.proxy.Body() == video) << "not the video byte for byte";
    EXPECT_LE(request.origin.sent, c.maxFromOrigin);
    EXPECT_EQ(request.peers.assembled, 2) << "fragments 2 and 1";
    for (const std::string& md5 : request.udp->metafile.md5List) EXPECT_TRUE(Cached(md5));
    EXPECT_EQ(strategy.localMd5s, std::vector<std::string>(request.udp->metafile.md5List.begin() + 1,
                                                           request.udp->metafile.md5List.end()));
    EXPECT_EQ(request.udp->status, UDPDownloader::kStopped);
    EXPECT_TRUE(request.http->stopRequested);
  }
}


// The peers' bytes are checked before they reach the proxy: a wrong tail of the shared
// fragment is dropped and HTTP completes that fragment; a wrong fragment behind it is
// not in the cache under the metafile's name, so HTTP goes on to the end.
TEST_F(CombinedStrategyTest, HttpAndUdpNeverStreamsWrongPeerBytes) {
  const std::string video = test::VideoBytes(5000000);
  struct Case {
    const char* name;
    int64_t wrongFrom, wrongTo;  // the peers' copy differs there
    int64_t fromOrigin;
  };
  const Case cases[] = {
      {"WrongTailOfTheSharedFragment", 1500000, 1500001, kFragment},
      {"WrongFragmentBehindIt", 4500000, 4500001, 5000000},
  };
  int number = 320;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FreshCache();
    Request request(++number, video);
    HttpUdpStrategy strategy(request.number, request.http.get(), request.udp.get(),
                             &RecordingProxy::SendData);
    std::string peerVideo = video;
    for (int64_t at = c.wrongFrom; at < c.wrongTo; ++at) peerVideo[at] ^= 0x5A;
    EXPECT_EQ(PlayMeeting(request, strategy, video, peerVideo, 1024), 0);
    EXPECT_TRUE(request.proxy.Body() == video) << "not the video byte for byte";
    EXPECT_EQ(request.origin.sent, c.fromOrigin);
  }
}

// HTTP's fragment differs from the metafile's: the report names it, and none of the
// peers' fragments finishes a video that is not theirs.
TEST_F(CombinedStrategyTest, HttpAndUdpReportsAMetafileThatDisagreesAndGoesOnFromTheOrigin) {
  test::VideoLogCapture log;
  const std::string video = test::VideoBytes(5000000);
  Request request(340, video);
  const std::string wrong(32, 'A');
  request.udp->metafile.md5List[0] = wrong;
  HttpUdpStrategy strategy(request.number, request.http.get(), request.udp.get(),
                           &RecordingProxy::SendData);
  EXPECT_EQ(PlayMeeting(request, strategy, video, video, 2048), 0);  // nothing of fragment 0
  EXPECT_TRUE(request.proxy.Body() == video);
  EXPECT_EQ(request.origin.sent, 5000000) << "the origin's video to its end";
  const std::string text = log.Take();
  const std::string report =
      "/video_errormetafile.gif?uid=unit-user&url=http%3A%2F%2F127.0.0.1%3A1%2Fv.flv&index=0"
      "&httpmd5=" + Md5Of(std::string_view(video).substr(0, kFragment)) + "&udpmd5=" + wrong +
      "&version=";
  EXPECT_NE(text.find(report), std::string::npos) << text.substr(0, 2000);
  EXPECT_EQ(text.find("index=1&"), std::string::npos) << "one report, for fragment 0";
}

// A cached fragment that is gone or cut when its turn comes is not streamed short: the
// request continues from the origin at its first byte.
TEST_F(CombinedStrategyTest, HttpAndUdpContinuesFromTheOriginWhereTheCacheFails) {
  const std::string video = test::VideoBytes(5000000);
  struct Case {
    const char* name;
    int16_t fragment;  // spoilt once the proxy has fragment 0
    bool vanish;       // removed, else cut to half
    int64_t continueAt;
  };
  const Case cases[] = {
      {"Vanished", 2, true, 2 * kFragment},
      {"Cut", 1, false, kFragment},
  };
  int number = 350;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FreshCache();
    Request request(++number, video);
    HttpUdpStrategy strategy(request.number, request.http.get(), request.udp.get(),
                             &RecordingProxy::SendData);
    const fs::path spoilt = CachePath() / request.udp->metafile.md5List[c.fragment];
    bool done = false;
    request.proxy.onData = [&](const std::string& body) {
      if (done || body.size() < static_cast<size_t>(kFragment)) return;
      done = true;
      if (c.vanish)
        fs::remove(spoilt);
      else
        fs::resize_file(spoilt, fs::file_size(spoilt) / 2);
    };
    EXPECT_EQ(PlayMeeting(request, strategy, video, video, 1024), -1)
        << "the request must continue";
    EXPECT_EQ(strategy.changeOffset, c.continueAt);
    EXPECT_TRUE(request.proxy.Body() == video.substr(0, static_cast<size_t>(c.continueAt)));
  }
}

TEST_F(CombinedStrategyTest, UdpOnlyStreamsFromThePeersAndFailsWhenTheyAreTooSlow) {
  const std::string video = test::VideoBytes(5000000);
  struct Case {
    const char* name;
    int64_t tooSlowAt;
    int32_t result;
  };
  const Case cases[] = {{"Whole", -1, 0}, {"TooSlow", 3000000, -1}};
  int number = 360;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FreshCache();
    Request request(++number, video);
    UdpOnlyStrategy strategy(request.number, request.http.get(), request.udp.get(),
                             &RecordingProxy::SendData);
    PeerPlayer::Script script;
    script.peerVideo = video;
    script.tooSlowAt = c.tooSlowAt;
    EXPECT_EQ(Play(request, strategy, script, video), c.result);
    EXPECT_EQ(request.origin.sent, 0) << "HTTP is stopped before its body";
    const std::string body = request.proxy.Body();
    if (c.result == 0) {
      EXPECT_TRUE(body == video);
      for (const std::string& md5 : request.udp->metafile.md5List) EXPECT_TRUE(Cached(md5));
    } else {
      EXPECT_TRUE(request.udp->stopRequested);
      EXPECT_LT(body.size(), video.size());
      EXPECT_TRUE(body == video.substr(0, body.size()));
    }
  }
}

// HTTP fills the fragment the drag position lies in, the peers stream the whole
// fragments behind it.
TEST_F(CombinedStrategyTest, DragUdpOnlyHandsOnAtTheDragFragmentsTrueEnd) {
  const std::string video = test::VideoBytes(8000000);  // 4 fragments
  struct Case {
    const char* name;
    int64_t drag;
    int64_t originCloses;  // -1: never
    int32_t result;
    int64_t fromOrigin;
    int64_t continueAt;
  };
  const Case cases[] = {
      {"InsideFragment1", 3000000, -1, 0, 2 * kFragment - 3000000, -1},
      {"InTheLastFragment", 7000000, -1, 0, 1000000, -1},
      {"OriginClosesInsideIt", 3000000, 500000, -1, 500000, 500000},
  };
  int number = 370;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FreshCache();
    Request request(++number, video);
    DragUdpOnlyStrategy strategy(request.number, request.http.get(), request.udp.get(),
                                 &RecordingProxy::SendData);
    PeerPlayer::Script script;
    script.peerVideo = video;
    EXPECT_EQ(Play(request, strategy, script, video.substr(static_cast<size_t>(c.drag)),
                   c.originCloses),
              c.result);
    EXPECT_EQ(request.origin.sent, c.fromOrigin);
    const std::string body = request.proxy.Body();
    if (c.result == 0) {
      EXPECT_TRUE(body == video.substr(static_cast<size_t>(c.drag)));
    } else {
      EXPECT_EQ(strategy.changeOffset, c.continueAt);
      EXPECT_EQ(request.peers.streamed, 0) << "no byte behind a gap";
      EXPECT_TRUE(body == video.substr(static_cast<size_t>(c.drag), body.size()));
    }
    // Only the whole fragments the peers brought are saved.
    const int16_t first = static_cast<int16_t>(c.drag / kFragment + 1);
    for (int16_t i = 0; i < 4; ++i)
      EXPECT_EQ(Cached(request.udp->metafile.md5List[i]), c.result == 0 && i >= first) << i;
  }
  EXPECT_EQ(DragUdpOnlyStrategy(1, nullptr, nullptr, nullptr).GetName(), "Drag UDP Only");
}

}  // namespace
}  // namespace strumio
