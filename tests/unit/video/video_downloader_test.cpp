#include "video/video_downloader.h"

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "common/video_context.h"
#include "http/http_downloader.h"
#include "p2p/udp_downloader.h"
#include "platform/event.h"
#include "platform/system.h"
#include "platform/wait.h"
#include "strategy/download_strategy.h"
#include "support/temp_dir.h"
#include "support/test_origin.h"
#include "support/video_bytes.h"

namespace strumio {
namespace {

using Kind = VideoDownloader::StrategyKind;

TEST(VideoDownloaderUrls, DragPatternsMatchWholeUrlsAndGiveTheKeyUrl) {
  struct Case {
    const char* url;
    int32_t pattern;  // -1: not dragged
    const char* keyUrl;
  };
  // The key URL is the part before the '?', whether or not the URL counts as a drag. A pattern
  // must match to the very end: "start=" without digits is still pattern 1, but "start=12a" and
  // "start=12&x=1" are not drags.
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
  // Text after the match is allowed here, as ".mp4.part" shows, unlike with the drag patterns. The
  // /tv/ family needs eight digits and .mp4, and the scheme must be http.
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

// The start wait ends as soon as each side has started or ended; only a side still doing
// neither makes it wait out its time.
TEST(VideoDownloaderSeek, OnlyOneOpenRangePastZeroIsASeek) {
  const struct {
    const char* lines;
    uint32_t start;
  } cases[] = {
      {"Range: bytes=20000000-\r\n", 20000000},
      {"range:bytes = 65536 -\r\n", 65536},
      {"Range: bytes=0-\r\n", 0},
      {"Range: bytes=100-199\r\n", 0},
      {"Range: bytes=100-,300-\r\n", 0},
      {"Range: bytes=-500\r\n", 0},
      {"Range: items=100-\r\n", 0},
      {"Range: bytes=100-\r\nRange: bytes=200-\r\n", 0},
      {"", 0},
  };
  for (const auto& c : cases)
    EXPECT_EQ(VideoDownloader::SeekStartOf(std::string("GET /v.mp4 HTTP/1.1\r\nHost: h\r\n") +
                                           c.lines + "\r\n"),
              c.start)
        << c.lines;
}

// The start wait ends as soon as each side has started or ended; only a side still doing
// neither makes it wait out its time.
TEST(VideoDownloaderStart, AnEndedSideEndsTheWaitWithItsStatus) {
  using V = VideoDownloader;
  struct Case {
    const char* what;
    std::vector<int> set;  // event indexes set before the wait
    int sides;
    int32_t status;
    bool waitsOut;
  };
  // The status is a sum of bits: 1 when HTTP did not start, 2 when UDP did not. Ending unstarted
  // sets the same bit as doing nothing, but without the wait. With the UDP side alone the HTTP bit
  // is set regardless, so a started UDP gives 1 and a missing one 3. A side that has both started
  // and ended counts as started.
  const Case cases[] = {
      {"both started", {V::kHttpStart, V::kUdpStart}, V::kBothSides, 0, false},
      {"HTTP ended unstarted", {V::kHttpEnd, V::kUdpStart}, V::kBothSides, 1, false},
      {"UDP ended unstarted", {V::kHttpStart, V::kUdpEnd}, V::kBothSides, 2, false},
      {"both ended unstarted", {V::kHttpEnd, V::kUdpEnd}, V::kBothSides, 3, false},
      {"UDP neither", {V::kHttpStart}, V::kBothSides, 2, true},
      {"HTTP neither", {V::kUdpEnd, V::kUdpStart}, V::kBothSides, 1, true},
      {"peers alone", {V::kUdpStart}, V::kUdpSide, 1, false},
      {"peers alone, UDP neither", {V::kHttpEnd}, V::kUdpSide, 3, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    platform::Event events[V::kEventCount];
    for (platform::Event& event : events) event = platform::Event::Create(true, false);
    for (int index : c.set) events[index].Set();
    // A wait that ends early ends long before this; one that waits out takes all of it.
    const int timeoutMs = c.waitsOut ? 300 : 30000;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(V::WaitForStartEvents(events, timeoutMs, c.sides), c.status);
    const auto took = std::chrono::steady_clock::now() - start;
    // The bounds lie far apart to tolerate a slow machine: a full wait takes at least 300 ms, an
    // early end must come within 15 s of the 30 s allowed.
    if (c.waitsOut)
      EXPECT_GE(took, std::chrono::milliseconds(timeoutMs));
    else
      EXPECT_LT(took, std::chrono::milliseconds(timeoutMs / 2));
  }

  // A Start that comes during the wait ends it with the side counted as started.
  platform::Event events[V::kEventCount];
  for (platform::Event& event : events) event = platform::Event::Create(true, false);
  // One side is already set, so the result hinges on the UDP start that arrives 50 ms into the
  // wait.
  events[V::kHttpStart].Set();
  std::thread later([&events] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    events[V::kUdpStart].Set();
  });
  EXPECT_EQ(V::WaitForStartEvents(events, 30000), 0);
  // The thread uses the events array, so it has to finish before the events are reset and used
  // again.
  later.join();

  // The HTTP side's own failure signal counts as its end.
  for (platform::Event& event : events) event.Reset();
  // HTTP has neither its start nor its end event set here, so only the extra failure event can
  // finish the wait early.
  events[V::kUdpStart].Set();
  // Created already set, so the failure is known before the wait begins.
  platform::Event failed = platform::Event::Create(true, true);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(V::WaitForStartEvents(events, 30000, V::kBothSides, &failed), 1);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(15));
}

TEST(VideoDownloaderChoice, PicksTheStrategyFromWhatTheDownloadersFoundOut) {
  // The baseline that leads to kUdpOnly: both sides started, equal lengths, 30 peers against a
  // threshold of 20, and a URL of the UDP-only family. Each row changes one or two of these, which
  // ties the outcome to that change.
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
  // The peer count must exceed the threshold: 20 of 20 is not enough for UDP alone and gives
  // kHttpUdp. A metafile one byte shorter than the HTTP length rules UDP out, while a longer one
  // does not. With HTTP late, 30 peers carry the request and 3 do not.
  const Case cases[] = {
      {"enough peers, UDP-only URL", [](auto&) {}, Kind::kUdpOnly},
      {"dragged", [](auto& in) { in.dragged = true; }, Kind::kDragUdpOnly},
      {"just enough peers", [](auto& in) { in.peers = 20; }, Kind::kHttpUdp},
      {"other URL family", [](auto& in) { in.keyUrl = "http://v.example/a.flv"; }, Kind::kHttpUdp},
      {"no content length", [](auto& in) { in.hasContentLength = false; }, Kind::kHttpOnly},
      {"UDP late", [](auto& in) { in.timeoutStatus = 2; }, Kind::kHttpOnly},
      {"UDP late, dragged",
       [](auto& in) {
         // Status 2 is the bit for UDP not started, as in the start wait.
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
    // A fresh copy, so that the changes of earlier rows do not add up.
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
    // A fragment has 2048 * 1024 = 2097152 bytes. Offset 6393856 lies 102400 bytes into fragment
    // 3, so saving starts at 4; offset 4194304 is exactly the start of fragment 2, which is then
    // whole and saved itself. At 2097151 a single byte is missing from fragment 0, so saving
    // starts at 1.
    const VideoDownloader::ChangePoint point = VideoDownloader::ChangePointOf(c.offset);
    EXPECT_EQ(point.fragmentIndex, c.fragmentIndex) << c.offset;
    EXPECT_EQ(point.fragmentFill, c.fragmentFill) << c.offset;
    EXPECT_EQ(point.firstFragment, c.firstFragment) << c.offset;
  }
}

// What the proxy callbacks of the requests here received.
struct BodyCalls {
  // Counted rather than flagged, so that a second end-of-body call shows up as well.
  int ends = 0;
  bool bytesAfterEnd = false;
};
// Guards bodyCalls, which the callbacks fill while requests run and the test reads afterwards.
std::mutex bodyCallsLock;
std::map<int32_t, BodyCalls> bodyCalls;

int32_t IgnoreHeader(const char*, int32_t, int32_t) {
  return 0;
}
// A null pointer with count 0 is the end-of-body call; a call of another form after it is noted as
// late bytes. The map entry is made on a request's first call.
int32_t RecordBody(const char* bytes, int32_t count, int32_t request) {
  std::lock_guard guard(bodyCallsLock);
  BodyCalls& calls = bodyCalls[request];
  if (bytes == nullptr && count == 0) {
    ++calls.ends;
  } else if (calls.ends > 0) {
    calls.bytesAfterEnd = true;
  }
  return 0;
}

// The two moments differ in what the downloaders are blocked on when the exception comes, so each
// needs its own way of being woken and ended.
enum class FailurePoint {
  kChoosingTheStrategy,  // both downloaders wait for their go signal
  kDuringAHandOver,      // the HTTP downloader waits for the answer to its first fragment
};

// Gives the go signals and throws while the HTTP downloader waits for its answer.
class ThrowingStrategy : public DownloadStrategy {
 public:
  using DownloadStrategy::DownloadStrategy;
  std::string GetName() const override { return "Throwing"; }
  // The order matters: both go signals first, or the HTTP downloader would never fetch a fragment;
  // then the wait until it reports one. Throwing at that point leaves its fragment unanswered. The
  // wait's result is ignored, so after 20 s the exception comes anyway.
  int32_t Download() override {
    processedEvents[kHttp].Set();
    processedEvents[kUdp].Set();
    platform::WaitForOne(readyEvents[kHttp], 20000);
    throw std::runtime_error("injected");
  }
};

class FailingVideoDownloader : public VideoDownloader {
 public:
  FailingVideoDownloader(int32_t number, std::string url, FailurePoint point)
      : VideoDownloader(number, std::move(url), IgnoreHeader, RecordBody), point_(point) {}

 protected:
  // The chosen kind is ignored. Throwing here means that no strategy exists yet to give the
  // downloaders their go signals, so ending them falls to the request itself.
  std::unique_ptr<DownloadStrategy> CreateStrategy(StrategyKind) override {
    if (point_ == FailurePoint::kChoosingTheStrategy) throw std::bad_alloc();
    return std::make_unique<ThrowingStrategy>(static_cast<uint32_t>(requestNumber()),
                                              httpDownloader(), udpDownloader(),
                                              sendDataCallback());
  }

 private:
  // Fixed at construction, before start() is called, so CreateStrategy can read it without a lock.
  const FailurePoint point_;
};

// A request whose strategy throws still ends its downloaders before it ends the body, so
// the manager's deletion under the download lock does not wait for ever on their threads.
TEST(VideoDownloaderFailure, AThrowingStrategyEndsBothDownloadersBeforeTheBodyEnds) {
  // Declared first and so destroyed last, after the origin and the requests that cache into it.
  test::TempDir cache("strumio-cache");
  SetUserAndDirectory("u", cache.Path().string());
  // 5000000 bytes span three fragments of 2097152, so the HTTP downloader can complete a first one
  // and still has work left when the strategy throws.
  test::TestOrigin origin(test::TestOrigin::Ok(test::VideoBytes(5000000)));
  int32_t number = 0;
  for (FailurePoint point : {FailurePoint::kChoosingTheStrategy, FailurePoint::kDuringAHandOver}) {
    // Each request needs its own number, since it is part of the names of its end events and the
    // key of its record in bodyCalls.
    ++number;
    auto request = std::make_unique<FailingVideoDownloader>(number, origin.Url("/v.flv"), point);
    request->SetRequestHeader("GET /v.flv HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    ASSERT_TRUE(request->start());
    // Polls for about 20 s at most; the assertion below then reports a request that is still not
    // finished.
    for (int i = 0; i < 2000 && request->state() != VideoDownloader::kFinished; ++i)
      platform::SleepMs(10);
    ASSERT_EQ(request->state(), VideoDownloader::kFinished) << number;
    // Looked up by name, for example HttpDownloaderEnd1, while the request still exists.
    const platform::Event httpEnd =
        platform::Event::Open("HttpDownloaderEnd" + std::to_string(number));
    const platform::Event udpEnd = platform::Event::Open("UdpDownloaderEnd" + std::to_string(number));
    // Read without waiting: once the request says it is finished, both downloaders must already
    // have ended.
    const bool ended = httpEnd.IsSet() && udpEnd.IsSet();
    EXPECT_TRUE(ended) << "request " << number << " finished with a downloader still running";
    // Deleting a request whose downloader waits for an answer would never return.
    if (!ended) {
      request.release();
      continue;
    }
    // Deleted before the record is read, so calls made during the deletion are counted too.
    request.reset();
    std::lock_guard guard(bodyCallsLock);
    EXPECT_EQ(bodyCalls[number].ends, 1) << number;
    EXPECT_FALSE(bodyCalls[number].bytesAfterEnd) << "body bytes after the end, request " << number;
  }
}

// Gives up at once, naming where the request goes on: the next offset of a script, or
// with the proxy gone.
class GivingUpStrategy : public DownloadStrategy {
 public:
  GivingUpStrategy(uint32_t id, HttpDownloader* http, UDPDownloader* udp, strumio_callback sendData,
                   int64_t offset, bool hostGone)
      : DownloadStrategy(id, http, udp, sendData), offset_(offset), hostGone_(hostGone) {}
  std::string GetName() const override { return "Giving Up"; }
  int32_t Download() override {
    http->Stop();
    udp->Stop();
    if (hostGone_) NoteHostRefused();
    WaitDownloadersEnd();
    changeOffset = offset_;
    return -1;
  }

 private:
  const int64_t offset_;
  const bool hostGone_;
};

class ScriptedChangesDownloader : public VideoDownloader {
 public:
  ScriptedChangesDownloader(int32_t number, std::string url, std::vector<int64_t> offsets,
                            bool hostGone)
      : VideoDownloader(number, std::move(url), IgnoreHeader, RecordBody),
        offsets_(std::move(offsets)),
        hostGone_(hostGone) {}
  int created = 0;

 protected:
  std::unique_ptr<DownloadStrategy> CreateStrategy(StrategyKind) override {
    const size_t at = static_cast<size_t>(created++);
    return std::make_unique<GivingUpStrategy>(
        static_cast<uint32_t>(requestNumber()), httpDownloader(), udpDownloader(),
        sendDataCallback(), at < offsets_.size() ? offsets_[at] : -1, hostGone_);
  }

 private:
  const std::vector<int64_t> offsets_;
  const bool hostGone_;
};

// A request changes strategy a few times at most, each time at least a fragment further
// on, and not at all once the proxy refused its bytes; it still ends its body once.
TEST(VideoDownloaderChange, ChangesAreFewEachAFragmentOnAndNoneForAProxyThatLeft) {
  test::TempDir cache("strumio-cache");
  SetUserAndDirectory("u", cache.Path().string());
  test::TestOrigin origin(test::TestOrigin::Ok(test::VideoBytes(100000)));
  constexpr int64_t kFragment = VideoDownloader::kFragmentSize;
  const struct {
    const char* name;
    std::vector<int64_t> offsets;  // named by the strategies in turn
    bool hostGone;
    int strategies;  // the first and one per change
  } cases[] = {
      {"the proxy refused bytes", {1000, 2000}, true, 1},
      {"a trickle: one change only", {1000, 2000, 3000}, false, 2},
      {"a fragment on is just enough", {1000, 1000 + kFragment, 1000 + 2 * kFragment - 1}, false, 3},
      {"far each time: bounded", {kFragment, 3 * kFragment, 5 * kFragment, 7 * kFragment, 9 * kFragment},
       false, 1 + VideoDownloader::kMaxStrategyChanges},
  };
  int32_t number = 100;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ++number;
    auto request = std::make_unique<ScriptedChangesDownloader>(number, origin.Url("/v.flv"),
                                                               c.offsets, c.hostGone);
    request->SetRequestHeader("GET /v.flv HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    ASSERT_TRUE(request->start());
    for (int i = 0; i < 3000 && request->state() != VideoDownloader::kFinished; ++i)
      platform::SleepMs(10);
    ASSERT_EQ(request->state(), VideoDownloader::kFinished);
    EXPECT_EQ(request->created, c.strategies);
    request.reset();
    std::lock_guard guard(bodyCallsLock);
    EXPECT_EQ(bodyCalls[number].ends, 1);
  }
}

}  // namespace
}  // namespace strumio
