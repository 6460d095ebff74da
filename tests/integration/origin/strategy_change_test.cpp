// A strategy that gives up hands the request to a fresh pair of downloaders at the byte it
// reached: the new HTTP request asks for the rest with a Range line and the proxy gets
// every byte once and in order.

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <set>
#include <string>
#include <thread>

#include "common/video_context.h"
#include "http/http_downloader.h"
#include "origin_world.h"
#include "p2p/udp_downloader.h"
#include "strategy/download_strategy.h"
#include "video/video_downloader.h"

namespace strumio::test {
namespace {

using namespace std::chrono_literals;

// Stands in for a peer strategy that streamed the front of the video from peers and then
// found them too slow: the HTTP downloader is stopped before its go signal, the front goes
// to the proxy from here, and the UDP downloader is left where such a download stops.
class FrontThenGiveUp : public DownloadStrategy {
 public:
  FrontThenGiveUp(uint32_t id, HttpDownloader* http, UDPDownloader* udp, strumio_callback sendData,
                  const std::string& video, int16_t fragment, int32_t lastBlock)
      : DownloadStrategy(id, http, udp, sendData),
        video_(video),
        fragment_(fragment),
        lastBlock_(lastBlock) {}

  std::string GetName() const override { return "Front Then Give Up"; }

  int32_t Download() override {
    http->Stop();
    processedEvents[kHttp].Set();
    processedEvents[kUdp].Set();
    const size_t front = (static_cast<size_t>(fragment_) * 2048 + lastBlock_ + 1) * 1024;
    // In runs of one block, as peers deliver them.
    for (size_t at = 0; at < front; at += 1024)
      sendData(video_.data() + at, 1024, static_cast<int32_t>(id()));
    WaitDownloadersEnd();
    changeOffset = static_cast<int64_t>(front);
    return -1;
  }

 private:
  const std::string& video_;
  const int16_t fragment_;
  const int32_t lastBlock_;
};

class ChangingVideoDownloader : public VideoDownloader {
 public:
  ChangingVideoDownloader(int32_t number, std::string url, const std::string& video)
      : VideoDownloader(number, std::move(url), RecordHeader, RecordData), video_(video) {}

 protected:
  std::unique_ptr<DownloadStrategy> CreateStrategy(StrategyKind kind) override {
    if (created_++ > 0) return VideoDownloader::CreateStrategy(kind);
    return std::make_unique<FrontThenGiveUp>(static_cast<uint32_t>(requestNumber()),
                                             httpDownloader(), udpDownloader(), sendDataCallback(),
                                             video_, 1, 99);
  }

 private:
  const std::string& video_;
  int created_ = 0;
};

TEST(StrategyChange, ContinuesAtTheByteReachedWithARangeRequest) {
  OriginWorld world("access_log " + std::string("ranges.log") + " ranges;",
                    "log_format ranges '$status $http_range';");
  ASSERT_TRUE(world.Start());
  const std::string video = VideoBytes(7000000);
  const std::string url = world.Publish("v.flv", video);
  SetUserAndDirectory("change-user", world.CacheDir().string());

  constexpr int32_t kRequest = 1;
  auto request = std::make_unique<ChangingVideoDownloader>(kRequest, url, video);
  request->SetRequestHeader(world.RequestHeaderFor("/v.flv"));
  ASSERT_TRUE(request->start());
  ASSERT_TRUE(WaitForBodyEnds(kRequest, 1, 60s));
  for (int i = 0; i < 500 && request->state() != VideoDownloader::kFinished; ++i)
    std::this_thread::sleep_for(10ms);
  ASSERT_EQ(request->state(), VideoDownloader::kFinished);
  request.reset();

  const ProxyCalls calls = ProxyCallsOf(kRequest);
  EXPECT_EQ(calls.headerCalls, 1) << "the continuing downloader sends no second header";
  EXPECT_EQ(calls.header.substr(0, 15), "HTTP/1.1 200 OK");
  EXPECT_EQ(calls.body.size(), video.size());
  EXPECT_TRUE(calls.body == video) << "each byte once and in order";
  EXPECT_EQ(calls.bodyEmptyCalls, 1);
  EXPECT_FALSE(calls.bytesAfterEnd);

  // (1 * 2048 + 99 + 1) * 1024 = 2,199,552: the second request asks from there and gets 206.
  const std::string ranges = ReadText(world.Nginx().AccessLogPath().parent_path() / "ranges.log");
  EXPECT_EQ(ranges, "200 -\n206 bytes=2199552-\n");

  // Fragment 1 arrived only from its byte 102,400 on: the cache holds fragments 2 and 3.
  const auto fragments = FragmentsOf(video);
  EXPECT_EQ(Listing(world.CacheDir()),
            (std::map<std::string, uint64_t>{fragments[2], fragments[3]}));
  EXPECT_NE(world.MetafileAnswer(url).substr(0, 4), "OK\r\n") << "a 206 body is not published";

  // The change report, then the download report naming the new strategy, both at the
  // collector, which keeps the keys in the order they were sent.
  using Pairs = std::vector<std::pair<std::string, std::string>>;
  std::vector<Pairs> downloads;
  for (int i = 0; i < 250 && downloads.empty(); ++i) {
    std::this_thread::sleep_for(20ms);
    downloads = world.Reports("/video_download.gif");
  }
  const std::vector<Pairs> changes = world.Reports("/video_change.gif");
  ASSERT_EQ(changes.size(), 1u);
  ASSERT_EQ(downloads.size(), 1u);
  auto keysOf = [](const Pairs& pairs) {
    std::vector<std::string> keys;
    for (const auto& pair : pairs) keys.push_back(pair.first);
    return keys;
  };
  auto valueOf = [](const Pairs& pairs, const std::string& key) {
    for (const auto& pair : pairs)
      if (pair.first == key) return pair.second;
    return std::string("(missing)");
  };
  EXPECT_EQ(keysOf(changes[0]), (std::vector<std::string>{"uid", "strategy", "url", "fragment",
                                                          "peer", "loadtime", "version"}));
  EXPECT_EQ(valueOf(changes[0], "uid"), "change-user");
  EXPECT_EQ(valueOf(changes[0], "strategy"), "Front Then Give Up");
  EXPECT_EQ(valueOf(changes[0], "url"), url);
  EXPECT_EQ(valueOf(changes[0], "peer"), "0");
  EXPECT_EQ(valueOf(changes[0], "version"), LibraryVersion());

  EXPECT_EQ(keysOf(downloads[0]),
            (std::vector<std::string>{"uid", "strategy", "url", "drag", "response", "contentlength",
                                      "contenttype", "referer", "loadtime", "httpsize", "udpsize",
                                      "httpresult", "udpresult", "version", "cachesize"}));
  const std::string rest = std::to_string(7000000 - 2199552);
  const Pairs expected = {{"uid", "change-user"},
                          // Both downloaders started again; without a metafile at the
                          // tracker its UDP side fails and HTTP goes on alone.
                          {"strategy", "Http and Udp"},
                          {"url", url},
                          {"drag", "0"},
                          {"response", "206"},
                          {"contentlength", rest},
                          {"contenttype", "video/x-flv"},
                          {"referer", "http://page.example/watch?v=1"},
                          {"httpsize", rest},
                          {"udpsize", "0"},
                          {"httpresult", "0"},
                          {"udpresult", "-1"},
                          {"version", LibraryVersion()},
                          {"cachesize", "0"}};
  for (const auto& [key, value] : expected) EXPECT_EQ(valueOf(downloads[0], key), value) << key;
  EXPECT_GE(std::stoll(valueOf(downloads[0], "loadtime")),
            std::stoll(valueOf(changes[0], "loadtime")));
}

}  // namespace
}  // namespace strumio::test
