// The strategies against a stand-in for the HTTP downloader's thread that hands fragments
// over through the real named events, and a real UDP downloader thread.

#include <gtest/gtest.h>

#include "support/video_bytes.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/md5.h"
#include "common/video_context.h"
#include "http/http_downloader.h"
#include "p2p/metafile.h"
#include "p2p/udp_downloader.h"
#include "platform/event.h"
#include "platform/wait.h"
#include "strategy/drag_http_only_strategy.h"
#include "strategy/http_only_strategy.h"
#include "support/temp_dir.h"

namespace strumio {
namespace {

namespace fs = std::filesystem;
// A whole fragment is 2 MiB. The expected hashes, file sizes and drag positions below follow from
// it: 5000000 bytes make two whole fragments and a tail of 805696.
constexpr int32_t kFragment = 2097152;

int32_t IgnoreBytes(const char*, int32_t, int32_t) {
  return 0;
}

std::string Pattern(size_t size) {
  return test::VideoBytes(size);
}

std::string Md5Of(std::string_view bytes) {
  return Md5Text(Md5::Of(bytes.data(), bytes.size()));
}

// Sorted because a directory is listed in no fixed order. A directory that does not exist gives an
// empty list instead of an exception.
std::vector<std::string> Names(const fs::path& dir) {
  std::vector<std::string> names;
  if (!fs::exists(dir)) return names;
  for (const auto& entry : fs::directory_iterator(dir))
    names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// One request's events and downloaders as the video downloader sets them up. The HTTP
// downloader's thread is not started: Serve() plays it, handing the video's fragments
// from byte `from` on over as the real thread does.
class Request {
 public:
  // The named events are created before the UDP thread starts, because the sides of a request meet
  // only through event names that end in its number. A strategy has to be built with the same
  // number to find them.
  explicit Request(int32_t number) : number_(number) {
    for (const char* prefix :
         {"HttpDownloaderStart", "UdpDownloaderStart", "HttpDownloaderEnd", "UdpDownloaderEnd",
          "HttpDataReady", "UdpDataReady", "HttpDataProcessed", "UdpDataProcessed"})
      events_.push_back(platform::Event::Create(true, false, prefix + std::to_string(number)));
    http = std::make_unique<HttpDownloader>(number, "http://127.0.0.1:1/v.flv", IgnoreBytes,
                                            IgnoreBytes);
    udp = std::make_unique<UDPDownloader>(number, "http://127.0.0.1:1/v.flv", IgnoreBytes,
                                          IgnoreBytes);
    EXPECT_TRUE(udp->start());
  }
  // The thread works on this object's members, and destroying a std::thread that is still joinable
  // terminates the process. A request that was only finished, not served, has no thread to join.
  ~Request() {
    if (httpThread_.joinable()) httpThread_.join();
  }

  // The thread keeps a reference to the video, so the video has to outlive this object; the tests
  // declare it first. The content length is what remains from `from` on: 7000000 bytes continued
  // at 2199552 leave 4800448.
  void Serve(const std::string& video, uint32_t from) {
    http->status = HttpDownloader::kStarted;
    http->responseCode = "200";
    http->contentType = "video/x-flv";
    http->contentLength = static_cast<int32_t>(video.size() - from);
    httpThread_ = std::thread([this, &video, from] {
      platform::Event ready = platform::Event::Open("HttpDataReady" + std::to_string(number_));
      platform::Event processed =
          platform::Event::Open("HttpDataProcessed" + std::to_string(number_));
      platform::Event end = platform::Event::Open("HttpDownloaderEnd" + std::to_string(number_));
      // The event stays set until it is reset. Without the reset the next wait would return on the
      // old answer, and the buffer would be refilled while the strategy may still be reading it.
      auto awaitAnswer = [&] {
        platform::WaitForOne(processed, platform::kInfinite);
        processed.Reset();
      };
      awaitAnswer();  // the go signal
      // As the real downloader, it looks for a stop after every answer.
      for (uint32_t position = from; position < video.size() && !http->stopRequested;) {
        // As the real downloader, it goes on in a buffer of its pool when the strategy kept
        // the last one.
        if (!http->fragmentBuffer) {
          http->fragmentBuffer = http->bufferPool()->Take();
          // A continued request fills its first buffer only from `fill` on, so the bytes before
          // that are made zero instead of whatever the buffer held.
          std::memset(http->fragmentBuffer.data(), 0, kFragment);
        }
        // Splits the position into a fragment and a place in it. Continued at 2199552, fill is
        // 102400 and the fragment ends at 2199552 - 102400 + 2097152 = 4194304. In the last
        // fragment the video's size is the smaller bound.
        const uint32_t fill = position % kFragment;
        const uint32_t endOfFragment =
            std::min<uint32_t>(position - fill + kFragment, static_cast<uint32_t>(video.size()));
        std::memcpy(http->fragmentBuffer.data() + fill, video.data() + position,
                    endOfFragment - position);
        // Counted from the fragment's start, not from the first byte received: a fragment entered
        // at 102400 ends at 2097152 although only 1994752 bytes were copied. bodyTotal takes the
        // copied count.
        http->fragmentEnd = static_cast<int32_t>(endOfFragment - (position - fill));
        http->bodyTotal += static_cast<int32_t>(endOfFragment - position);
        {
          std::lock_guard guard(http->indexLock);
          // One more than the zero-based number of the fragment just filled: position 2199552 lies
          // in fragment 1 and gives 2. It is computed before position moves on, which would make
          // it one too high for a whole fragment.
          http->fragmentIndex = static_cast<int16_t>(position / kFragment + 1);
        }
        position = endOfFragment;
        // Set before the ready event and cleared only after the answer, so the strategy sees it
        // for as long as it handles the fragment.
        http->fragmentEnded = true;
        ready.Set();
        awaitAnswer();
        http->fragmentEnded = false;
      }
      // The status changes before the events are set, so that a strategy woken by the last ready
      // signal already finds the downloader stopped. This is reached at the video's end and after
      // a stop request alike.
      http->status = HttpDownloader::kStopped;
      ready.Set();
      end.Set();
    });
  }

  // For a test that runs no whole Download: both sides end without serving anything.
  void Finish() {
    // No thread plays the HTTP side here, so its end is signalled by hand.
    http->status = HttpDownloader::kStopped;
    platform::Event::Open("HttpDownloaderEnd" + std::to_string(number_)).Set();
    // The stop request comes before the go signal: the UDP thread is waiting for that signal and
    // finds the request when it wakes.
    udp->Stop();
    platform::Event::Open("UdpDataProcessed" + std::to_string(number_)).Set();
  }

  std::unique_ptr<HttpDownloader> http;
  std::unique_ptr<UDPDownloader> udp;

 private:
  const int32_t number_;
  std::vector<platform::Event> events_;
  std::thread httpThread_;
};

class StrategyTest : public ::testing::Test {
 protected:
  // GoogleTest builds a new fixture for each test, so each has an empty cache directory and can
  // compare the complete list of files in it.
  void SetUp() override { SetUserAndDirectory("unit-user", cacheDir.Path().string()); }
  test::TempDir cacheDir{"strumio-cache"};
};

TEST_F(StrategyTest, HttpOnlySavesAndListsEveryFragmentInOrderAndBuildsTheMetafile) {
  const std::string video = Pattern(5000000);
  Request request(12);
  HttpOnlyStrategy strategy(12, request.http.get(), request.udp.get(), IgnoreBytes,
                            "http://127.0.0.1:1/v.flv");
  EXPECT_EQ(strategy.ReadyEventName(DownloadStrategy::kHttp), "HttpDataReady12");
  EXPECT_EQ(strategy.ProcessedEventName(DownloadStrategy::kUdp), "UdpDataProcessed12");
  request.Serve(video, 0);
  // The response code is not "200" for the publication test: nothing is posted here.
  request.http->responseCode = "206";
  EXPECT_EQ(strategy.Download(), 0);

  // Cut by hand at 0, 2097152 and 4194304; the last piece runs to the end of the video.
  const std::vector<std::string> expected = {
      Md5Of(std::string_view(video).substr(0, kFragment)),
      Md5Of(std::string_view(video).substr(kFragment, kFragment)),
      Md5Of(std::string_view(video).substr(2 * kFragment))};
  // Compared unsorted, because the order of the hashes is the order of the fragments in the video.
  // The file names are compared sorted, since a directory has no such order.
  EXPECT_EQ(strategy.fragmentMd5s, expected);
  std::vector<std::string> sorted = expected;
  std::sort(sorted.begin(), sorted.end());
  EXPECT_EQ(Names(cacheDir.Path()), sorted);
  EXPECT_EQ(fs::file_size(cacheDir.Path() / expected[2]), 805696u);
  EXPECT_EQ(strategy.metafileText, "1\r\nhttp://127.0.0.1:1/v.flv 5000000\r\nvideo/x-flv\r\n\r\n" +
                                       expected[0] + "\r\n" + expected[1] + "\r\n" + expected[2] +
                                       "\r\n");
  EXPECT_EQ(request.udp->status, UDPDownloader::kStopped);
  EXPECT_EQ(request.udp->publicPort, 0) << "a UDP downloader stopped before its go signal "
                                           "sets up no socket";
  EXPECT_EQ(request.udp->result, -1) << "its metafile query found no tracker";
}

TEST_F(StrategyTest, AContinuedRequestSavesOnlyTheFragmentsItReceivesWhole) {
  const std::string video = Pattern(7000000);
  // Continued at (1 * 2048 + 100) * 1024: fragment 1 arrives from its byte 102,400 on.
  const uint32_t offset = (1 * 2048 + 100) * 1024;
  Request request(3);
  HttpOnlyStrategy strategy(3, request.http.get(), request.udp.get(), IgnoreBytes,
                            "http://127.0.0.1:1/v.flv");
  // The first fragment that arrives from its byte 0. Fragment 1 lacks its first 102400 bytes, so a
  // file named by its hash would not hold the real fragment.
  strategy.firstFragment = 2;
  request.Serve(video, offset);
  request.http->responseCode = "206";
  EXPECT_EQ(strategy.Download(), 0);
  // Fragment 2 covers bytes 4194304 to 6291455. Fragment 3 has only 708544 bytes but counts as
  // whole, because the video ends there.
  const std::vector<std::string> expected = {
      Md5Of(std::string_view(video).substr(2 * kFragment, kFragment)),
      Md5Of(std::string_view(video).substr(3 * kFragment))};
  EXPECT_EQ(strategy.fragmentMd5s, expected);
  EXPECT_EQ(Names(cacheDir.Path()).size(), 2u);
}

TEST_F(StrategyTest, AnEmptyMetafileHasThreeLinesAndTheEmptyFourth) {
  Request request(4);
  HttpOnlyStrategy strategy(4, request.http.get(), request.udp.get(), IgnoreBytes,
                            "http://h/v.flv");
  request.http->contentType = "Unknown";
  request.http->contentLength = 0;
  // Called directly, without a Download, so the text is built from the two header fields set above
  // and an empty list of hashes.
  strategy.BuildMetafile();
  EXPECT_EQ(strategy.metafileText, "1\r\nhttp://h/v.flv 0\r\nUnknown\r\n\r\n");
  // Without this neither side would signal its end, and the wait below would have nothing to
  // return on.
  request.Finish();
  EXPECT_EQ(strategy.WaitDownloadersEnd(), 0);
}

TEST_F(StrategyTest, DragHttpOnlySavesNothing) {
  // One whole fragment and a tail of 902848 bytes, so a strategy that saved either kind would
  // leave a file behind.
  const std::string video = Pattern(3000000);
  Request request(5);
  DragHttpOnlyStrategy strategy(5, request.http.get(), request.udp.get(), IgnoreBytes);
  EXPECT_EQ(strategy.GetName(), "Drag HTTP Only");
  request.Serve(video, 0);
  EXPECT_EQ(strategy.Download(), 0);
  EXPECT_TRUE(Names(cacheDir.Path()).empty());
}

TEST_F(StrategyTest, AStrategyWithoutItsEventsFailsInsteadOfWaitingForever) {
  Request request(6);
  // The downloaders belong to request 6, but no events were created for number 99, so both waits
  // have to report failure.
  HttpOnlyStrategy strategy(99, request.http.get(), request.udp.get(), IgnoreBytes, "k");
  EXPECT_EQ(strategy.ProcessEvents(), -1);
  EXPECT_EQ(strategy.WaitDownloadersEnd(), -1);
  // The UDP thread of request 6 still waits for its go signal, which the failed strategy never
  // gave it.
  request.Finish();
}

// The loop's wait fails at once, while the HTTP side streams on.
class WaitFailsHttpOnly : public HttpOnlyStrategy {
 public:
  using HttpOnlyStrategy::HttpOnlyStrategy;
  int32_t ProcessEvents() override { return -1; }
};

TEST_F(StrategyTest, AFailedLoopWaitStopsTheHttpSideAndWaitsForItsEndBeforeReadingIt) {
  const std::string video = Pattern(5000000);
  Request request(8);
  WaitFailsHttpOnly strategy(8, request.http.get(), request.udp.get(), IgnoreBytes,
                             "http://127.0.0.1:1/v.flv");
  request.Serve(video, 0);
  // Run on another thread so that a Download that hangs becomes a failed expectation after 20
  // seconds instead of blocking the whole test program.
  std::future<int32_t> result = std::async(std::launch::async, [&] { return strategy.Download(); });
  const bool returned = result.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
  EXPECT_TRUE(returned) << "the HTTP side was left streaming with nobody to answer it";
  if (!returned) {
    // Release the stand-in so the test can end.
    request.http->Stop();
    platform::Event::Open("HttpDataProcessed8").Set();
  }
  EXPECT_EQ(result.get(), 0) << "both sides ended";
  EXPECT_TRUE(request.http->stopRequested);
  EXPECT_TRUE(platform::Event::Open("HttpDownloaderEnd8").IsSet());
  EXPECT_LT(request.http->bodyTotal.load(), 5000000) << "stopped before the body's end";
}

// Exposes the metafile pointer that the drag strategies take from the UDP downloader.
class DragOffsetProbe : public DragHttpOnlyStrategy {
 public:
  using DragHttpOnlyStrategy::DragHttpOnlyStrategy;
  // Only the address is kept, so the record has to live for as long as ComputeDragOffset reads it.
  void UseMetafile(const Metafile* record) { metafile = record; }
};

TEST_F(StrategyTest, DragOffsetGivesFragmentPositionAndFirstWholeFragment) {
  Request request(7);
  DragOffsetProbe strategy(7, request.http.get(), request.udp.get(), IgnoreBytes);
  // No case below expects 99, so the first one cannot pass on results that were left unwritten.
  uint32_t position = 99;
  int16_t fragment = 99;
  EXPECT_FALSE(strategy.ComputeDragOffset(position, fragment)) << "no metafile";

  struct Case {
    uint32_t offset;
    int16_t fragment;
    uint32_t position;
    int16_t firstFragment;
  };
  // 3145728 is 2097152 + 1048576: fragment 1 at position 1048576, and fragment 2 is the first one
  // received whole. 4194304 is exactly two fragments, so fragment 2 itself starts at 0 and is
  // already whole.
  for (const Case& c : {Case{3145728, 1, 1048576, 2}, Case{4194304, 2, 0, 2}, Case{0, 0, 0, 0},
                        Case{3000000, 1, 902848, 2}}) {
    Metafile metafile;
    metafile.contentLength = 20000000;
    // The offset is not passed in: it is the difference between the whole length in the metafile
    // and the length the HTTP side still has to receive. For the first case that is 20000000 -
    // 16854272 = 3145728.
    request.http->contentLength = static_cast<int32_t>(metafile.contentLength - c.offset);
    strategy.UseMetafile(&metafile);
    ASSERT_TRUE(strategy.ComputeDragOffset(position, fragment));
    EXPECT_EQ(fragment, c.fragment) << c.offset;
    EXPECT_EQ(position, c.position) << c.offset;
    EXPECT_EQ(strategy.firstFragment, c.firstFragment) << c.offset;
  }
  request.Finish();
  EXPECT_EQ(strategy.WaitDownloadersEnd(), 0);
}

// A space becomes %20, not a plus sign, and line ends are encoded too, so the metafile's lines
// survive the form. The timestamp is cut to a signed 32-bit number: the low half of 0x180000001 is
// 0x80000001, which reads as -2147483647.
TEST(HttpOnlyPublication, FormBodyEncodesEachFieldAndEndsWithTheTimestamp) {
  const std::string body = HttpOnlyStrategy::PublicationBody(
      "user 1", "http://h/v.flv\r\n", "1\r\nhttp://h/v.flv 5\r\nvideo/x-flv\r\n\r\nAB\r\n",
      int64_t{0x1'8000'0001});
  EXPECT_EQ(body,
            "uid=user%201&list=http%3A%2F%2Fh%2Fv.flv%0D%0A&metafile=1%0D%0Ahttp%3A%2F%2Fh%2Fv."
            "flv%205%0D%0Avideo%2Fx-flv%0D%0A%0D%0AAB%0D%0A&timestamp=-2147483647");
}

}  // namespace
}  // namespace strumio
