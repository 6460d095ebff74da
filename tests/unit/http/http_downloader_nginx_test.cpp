#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "handover_driver.h"
#include "http/http_downloader.h"
#include "support/nginx_server.h"
#include "support/scripted_server.h"
#include "support/temp_dir.h"

namespace strumio::test {
namespace {

constexpr int64_t kFragment = HttpDownloader::kFragmentSize;
constexpr int64_t kVideoSize = 5000000;

// The (fragment, fragmentEnd) pairs of the fragment ends of a body covering [start, end).
std::vector<std::pair<int16_t, int32_t>> FragmentEnds(int64_t start, int64_t end) {
  std::vector<std::pair<int16_t, int32_t>> ends;
  for (int64_t position = start; position < end;) {
    const int64_t fragment = position / kFragment;
    const int64_t fragmentEnd = std::min(kFragment, end - fragment * kFragment);
    ends.emplace_back(static_cast<int16_t>(fragment), static_cast<int32_t>(fragmentEnd));
    position = fragment * kFragment + fragmentEnd;
  }
  return ends;
}

class NginxOrigin : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { video_ = new std::string(VideoBytes(kVideoSize)); }
  static void TearDownTestSuite() { delete video_; }

  void SetUp() override {
    nginx_ = std::make_unique<NginxServer>(NginxServer::Options{root_.Path(), "", ""});
  }

  // A downloader of the first size bytes of the video, served as /<size>.flv by the
  // started nginx; null when nginx does not start.
  std::unique_ptr<HttpDownloader> Downloader(int32_t request, std::size_t size) {
    const std::string name = "/" + std::to_string(size) + ".flv";
    root_.WriteFile(name.substr(1), std::string_view(*video_).substr(0, size));
    const ::testing::AssertionResult started = nginx_->Start();
    EXPECT_TRUE(started);
    if (!started) return nullptr;
    return std::make_unique<HttpDownloader>(request, nginx_->Url(name), &TestProxy::SendHeader,
                                            &TestProxy::SendData);
  }

  // Drives a downloader through the whole body and checks every fragment hand-over.
  void Fetch(HttpDownloader& downloader, TestProxy& proxy, StrategyStandIn& strategy, int64_t start,
             int64_t size) {
    const DriveOutcome outcome = strategy.Drive(downloader, *video_, start, true);
    EXPECT_TRUE(outcome.ended);
    std::vector<std::pair<int16_t, int32_t>> ends;
    for (const Handover& handover : outcome.handovers) {
      EXPECT_TRUE(handover.fragmentEnded);
      EXPECT_TRUE(handover.bytesMatch) << "fragment " << handover.fragment;
      ends.emplace_back(handover.fragment, handover.fragmentEnd);
    }
    std::vector<std::pair<int16_t, int32_t>> expected = FragmentEnds(start, size);
    // Body bytes that come with the header and cross into the next fragment move the
    // downloader on without handing over the partial first fragment, which a continuing
    // request never keeps anyway.
    const bool crossable = start % kFragment > kFragment - HttpDownloader::kMaxHeaderBytes;
    if (crossable && !expected.empty() && (ends.empty() || ends.front() != expected.front()))
      expected.erase(expected.begin());
    EXPECT_EQ(ends, expected);
    EXPECT_TRUE(proxy.body == std::string_view(*video_).substr(start, size - start))
        << "the proxy got " << proxy.body.size() << " bytes";
    EXPECT_EQ(downloader.bodyTotal, size - start);
    EXPECT_EQ(downloader.contentLength, size - start);
    EXPECT_TRUE(downloader.hasContentLength);
    EXPECT_EQ(proxy.emptyDataCalls, 0);
  }

  static std::string* video_;
  TempDir root_{"strumio-www"};
  std::unique_ptr<NginxServer> nginx_;
};

std::string* NginxOrigin::video_ = nullptr;

class NginxBodySize : public NginxOrigin, public ::testing::WithParamInterface<int64_t> {};

// The default request; bodies around the fragment size. An empty body is an empty
// position range: the header goes to the proxy and the body read fails.
TEST_P(NginxBodySize, StreamsAndHandsOverEveryFragment) {
  const int64_t size = GetParam();
  const int32_t request = NextRequestNumber();
  TestProxy proxy(request);
  StrategyStandIn strategy(request);
  const auto downloader = Downloader(request, static_cast<std::size_t>(size));
  ASSERT_NE(downloader, nullptr);
  Fetch(*downloader, proxy, strategy, 0, size);
  EXPECT_EQ(downloader->result, size == 0 ? -2 : 0);
  EXPECT_EQ(downloader->GetResponseCode(), "200");
  EXPECT_EQ(proxy.headerCalls, 1);
  EXPECT_EQ(proxy.headerEndCalls, 1);
  EXPECT_EQ(proxy.header.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << proxy.header;
  EXPECT_EQ(proxy.header.find("\r\n\r\n"), proxy.header.size() - 4);
  EXPECT_EQ(HeaderField(proxy.header, "Content-Length"), std::to_string(size));
  EXPECT_EQ(HeaderField(proxy.header, "Content-Type"), downloader->GetContentType());
}

INSTANTIATE_TEST_SUITE_P(AroundTheFragmentBorder, NginxBodySize,
                         ::testing::Values(0, 102399, 2097151, 2097152, 2097153, kVideoSize));

class NginxRange : public NginxOrigin, public ::testing::WithParamInterface<int64_t> {};

// A downloader that continues a request at an offset: the proxy's header with a Range
// line, nginx answers 206, the proxy gets no second header and every byte from the
// offset once; hand-overs start in the offset's fragment.
TEST_P(NginxRange, ContinuesAtTheOffset) {
  const int64_t offset = GetParam();
  const int32_t request = NextRequestNumber();
  TestProxy proxy(request);
  StrategyStandIn strategy(request);
  const auto downloader = Downloader(request, kVideoSize);
  ASSERT_NE(downloader, nullptr);
  const std::string header = "GET /" + std::to_string(kVideoSize) +
                             ".flv HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(nginx_->Port()) +
                             "\r\nUser-Agent: strumio-test\r\n\r\n";
  downloader->SetRequestHeader(header.c_str(), static_cast<int32_t>(header.size()));
  downloader->AddRequestHeaderLine("Range: bytes=" + std::to_string(offset) + "-");
  downloader->fragmentIndex = static_cast<int16_t>(offset / kFragment);
  downloader->fragmentFill = static_cast<int32_t>(offset % kFragment);
  downloader->sendHeader = false;
  Fetch(*downloader, proxy, strategy, offset, kVideoSize);
  EXPECT_EQ(downloader->result, 0);
  EXPECT_EQ(downloader->GetResponseCode(), "206");
  EXPECT_EQ(proxy.headerCalls, 0);
  EXPECT_EQ(proxy.headerEndCalls, 0);
}

INSTANTIATE_TEST_SUITE_P(Offsets, NginxRange,
                         ::testing::Values(100, 2097152 - 1, 2097152, 3000000, kVideoSize - 1));

// A strategy that keeps the fragment buffers (as the saver does while it hashes and
// writes): the downloader goes on in the other buffers of its pool and, with all of them
// kept, waits before it receives any further, until one comes back. Every kept buffer
// still holds its own fragment when it is given back.
struct KeptBuffers {
  std::mutex lock;
  std::condition_variable changed;
  std::vector<std::pair<int16_t, FragmentBufferPool::Buffer>> kept;
} keeper;

void KeepFragmentBuffer(HttpDownloader& downloader) {
  FragmentBufferPool::Buffer buffer = downloader.TakeFragmentBuffer();
  EXPECT_TRUE(buffer) << "a fragment's end gives its buffer away";
  std::lock_guard guard(keeper.lock);
  keeper.kept.emplace_back(downloader.GetFragmentIndex() - 1, std::move(buffer));
  keeper.changed.notify_all();
}

TEST_F(NginxOrigin, AStrategyKeepingTheBuffersHoldsTheDownloaderAtThePoolsBound) {
  const std::string video = VideoBytes(9000000);  // four whole fragments and a part
  root_.WriteFile("long.flv", video);
  ASSERT_TRUE(nginx_->Start());
  const int32_t request = NextRequestNumber();
  TestProxy proxy(request);
  StrategyStandIn strategy(request);
  HttpDownloader downloader(request, nginx_->Url("/long.flv"), &TestProxy::SendHeader,
                            &TestProxy::SendData);
  const size_t bound = HttpDownloader::kFragmentBuffers;

  // Checks the kept buffers against the video and gives them back.
  auto giveBack = [&] {
    std::lock_guard guard(keeper.lock);
    for (auto& [fragment, buffer] : keeper.kept) {
      const int64_t start = int64_t{fragment} * kFragment;
      const size_t count = static_cast<size_t>(std::min<int64_t>(kFragment, video.size() - start));
      EXPECT_TRUE(std::string_view(buffer.data(), count) ==
                  std::string_view(video).substr(start, count))
          << "fragment " << fragment;
    }
    keeper.kept.clear();
  };
  std::thread holder([&] {
    std::unique_lock guard(keeper.lock);
    ASSERT_TRUE(keeper.changed.wait_for(guard, std::chrono::seconds(20),
                                        [&] { return keeper.kept.size() == bound; }));
    guard.unlock();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(downloader.bodyTotal, static_cast<int32_t>(bound * kFragment))
        << "nothing more is received while every buffer is kept";
    EXPECT_EQ(downloader.bufferPool()->Allocated(), bound);
    giveBack();
  });
  const DriveOutcome outcome = strategy.Drive(downloader, video, 0, true, &KeepFragmentBuffer);
  holder.join();
  EXPECT_EQ(downloader.bufferPool()->Allocated(), bound);
  giveBack();
  EXPECT_TRUE(outcome.ended);
  EXPECT_EQ(outcome.handovers.size(), 5u);
  EXPECT_EQ(downloader.result, 0);
  EXPECT_TRUE(proxy.body == video) << "the proxy got " << proxy.body.size() << " bytes";
}

// A strategy that saves as the bytes arrive: the pieces it gets, per fragment, and how it
// wants each next fragment.
struct StreamedPieces {
  std::mutex lock;
  std::map<int16_t, std::string> bytes;  // per fragment, the pieces joined
  size_t pieces = 0;
  size_t largest = 0;
  bool bufferAtStreamedEnd = false;  // a streamed fragment's end found a buffer
  std::vector<int16_t> endsWithAllPieces;  // fragments whose pieces had all come at the end
  int16_t wholeFragment = -1;  // the fragment to get whole
} streamed;

void CheckStreamedFragment(HttpDownloader& downloader) {
  const int16_t ended = static_cast<int16_t>(downloader.GetFragmentIndex() - 1);
  std::lock_guard guard(streamed.lock);
  if (ended != streamed.wholeFragment) {
    streamed.bufferAtStreamedEnd |= static_cast<bool>(downloader.fragmentBuffer);
    const auto found = streamed.bytes.find(ended);
    if (found != streamed.bytes.end() &&
        found->second.size() == static_cast<size_t>(downloader.fragmentEnd))
      streamed.endsWithAllPieces.push_back(ended);
  }
  downloader.streamFragments = ended + 1 != streamed.wholeFragment;
}

TEST_F(NginxOrigin, AStreamingStrategyGetsEveryFragmentInPiecesBeforeItsEnd) {
  const std::string video = VideoBytes(9000000);  // four whole fragments and a part
  root_.WriteFile("streamed.flv", video);
  ASSERT_TRUE(nginx_->Start());
  const int32_t request = NextRequestNumber();
  TestProxy proxy(request);
  StrategyStandIn strategy(request);
  HttpDownloader downloader(request, nginx_->Url("/streamed.flv"), &TestProxy::SendHeader,
                            &TestProxy::SendData);
  streamed.wholeFragment = 2;
  downloader.StreamPieces(
      [&downloader](FragmentBufferPool::Buffer piece, uint32_t count) {
        std::lock_guard guard(streamed.lock);
        streamed.bytes[downloader.fragmentIndex].append(piece.data(), count);
        ++streamed.pieces;
        streamed.largest = std::max<size_t>(streamed.largest, count);
      },
      1);  // fragment 0 is not wanted
  const DriveOutcome outcome = strategy.Drive(downloader, video, 0, true, &CheckStreamedFragment);
  EXPECT_TRUE(outcome.ended);
  EXPECT_EQ(downloader.result, 0);
  EXPECT_TRUE(proxy.body == video) << "the proxy got " << proxy.body.size() << " bytes";
  ASSERT_EQ(outcome.handovers.size(), 5u);
  EXPECT_TRUE(outcome.handovers[2].bytesMatch) << "asked for whole: held whole";
  EXPECT_FALSE(streamed.bufferAtStreamedEnd);
  EXPECT_EQ(streamed.endsWithAllPieces, (std::vector<int16_t>{1, 3, 4}));
  EXPECT_EQ(streamed.bytes.size(), 3u) << "only the fragments streamed";
  for (const auto& [fragment, bytes] : streamed.bytes) {
    const size_t start = static_cast<size_t>(fragment) * kFragment;
    EXPECT_TRUE(bytes == video.substr(start, kFragment)) << "fragment " << fragment;
  }
  EXPECT_LE(streamed.largest, static_cast<size_t>(HttpDownloader::kPieceSize));
  EXPECT_GE(streamed.pieces, (video.size() - 2 * kFragment) / HttpDownloader::kPieceSize);
}

}  // namespace
}  // namespace strumio::test
