// Videos fetched through the library from share clients alone, with the reference
// tracker, on loopback.

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>

#include "common/md5.h"
#include "p2p/udp_downloader.h"
#include "strumio/strumio.h"
#include "peer_world.h"
#include "platform/event.h"
#include "platform/wait.h"
#include "strategy/fragment_cache.h"
#include "support/temp_dir.h"

namespace strumio::test {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr size_t kVideoSize = 40 * 1048576 - 12345;  // 20 fragments, the last one short

class PeerDownload : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    video = new TestVideo(MakeVideo("http://127.0.0.1:9/v/peers.flv", kVideoSize, 77));
    world = new PeerWorld;
    const auto started = world->Start(3, *video);
    ASSERT_TRUE(started);
    ASSERT_TRUE(world->WaitListed(*video, 3)) << "the tracker does not list the share clients";
  }
  static void TearDownTestSuite() {
    delete world;
    delete video;
  }
  static TestVideo* video;
  static PeerWorld* world;
};
TestVideo* PeerDownload::video = nullptr;
PeerWorld* PeerDownload::world = nullptr;

TEST_F(PeerDownload, ForwardFromTheStartAndFromInsideAFragment) {
  struct Case {
    uint32_t start;
    const char* status;
  };
  // Block-aligned, inside a block, and inside the last, short fragment.
  for (const Case& c : {Case{0, "200"}, Case{9 * 2097152 + 123457, "206"},
                        Case{19 * 2097152 + 4096, "206"}}) {
    const Received got = world->Fetch(*video, c.start, 60s);
    ASSERT_TRUE(got.ended) << c.start;
    EXPECT_NE(got.header.find(std::string("HTTP/1.1 ") + c.status), std::string::npos) << got.header;
    EXPECT_NE(got.header.find("Content-Length: " + std::to_string(kVideoSize - c.start) + "\r\n"),
              std::string::npos)
        << got.header;
    EXPECT_TRUE(SameBytes(got.body, video->bytes.substr(c.start))) << c.start;
    EXPECT_NE(got.sources.find("origin=0 direct="), std::string::npos) << got.sources;
    EXPECT_EQ(got.sources.find("direct=0 "), std::string::npos) << got.sources;
  }
}

TEST_F(PeerDownload, BackwardDownloadFillsTheCacheWithTheRightFragments) {
  const int number = 90001;
  std::map<std::string, platform::Event> events;
  for (const char* prefix :
       {"UdpDownloaderStart", "UdpDownloaderEnd", "UdpDataReady", "UdpDataProcessed"})
    events[prefix] = platform::Event::Create(true, false, prefix + std::to_string(number));
  // An empty cache: every fragment comes from the peers.
  TempDir cache("strumio-backward");
  Init("5E1F0000-0000-0000-0000-0000000000FE", 0, cache.Path().c_str(), 0);
  UDPDownloader udp(number, video->url, nullptr, nullptr);
  // However the test ends, the downloader is let go before it is destroyed.
  struct Release {
    ~Release() {
      udp.Stop();
      while (platform::WaitForOne(end, 100) != 0) processed.Set();
    }
    UDPDownloader& udp;
    platform::Event& end;
    platform::Event& processed;
  } release{udp, events["UdpDownloaderEnd"], events["UdpDataProcessed"]};
  ASSERT_TRUE(udp.start());
  ASSERT_EQ(platform::WaitForOne(events["UdpDownloaderStart"], 10000), 0);
  ASSERT_TRUE(udp.MetafileKnown());
  const int16_t last = static_cast<int16_t>(video->md5s.size() - 1);
  udp.SetFragmentIndex(last);
  udp.forward = false;
  events["UdpDataProcessed"].Set();
  FragmentCache store(cache.Path().string() + "/");
  // Every other fragment's buffer is kept, as a strategy keeps one to save it, until the
  // next one is: the downloader goes on in another buffer and leaves the kept one alone.
  FragmentBufferPool::Buffer kept;
  size_t keptIndex = 0;
  auto keptIntact = [&] {
    const std::string& bytes = video->fragments[keptIndex];
    return !kept || std::memcmp(kept.data(), bytes.data(), bytes.size()) == 0;
  };
  int handed = 0;
  for (;;) {
    ASSERT_EQ(platform::WaitForOne(events["UdpDataReady"], 60000), 0);
    if (udp.status != UDPDownloader::kStarted) break;
    ASSERT_TRUE(udp.fragmentComplete);
    EXPECT_EQ(udp.GetFragmentIndex(), last - 1 - handed) << "it moved down past the fragment";
    std::string md5;
    store.Save(static_cast<uint32_t>(number), udp.fragmentBuffer.data(), udp.dataLength, md5);
    if (handed % 2 == 1) {
      EXPECT_TRUE(keptIntact()) << "fragment " << keptIndex << " changed in its kept buffer";
      kept = udp.TakeFragmentBuffer();
      keptIndex = static_cast<size_t>(last - handed);
    }
    ++handed;
    events["UdpDataReady"].Reset();
    events["UdpDataProcessed"].Set();
  }
  events["UdpDataProcessed"].Set();
  ASSERT_EQ(platform::WaitForOne(events["UdpDownloaderEnd"], 10000), 0);
  EXPECT_EQ(handed, last + 1);
  EXPECT_TRUE(keptIntact()) << "fragment " << keptIndex << " changed in its kept buffer";
  EXPECT_EQ(udp.GetFragmentIndex(), -1);
  EXPECT_FALSE(udp.finished);
  EXPECT_EQ(udp.result, 0);
  for (size_t i = 0; i < video->md5s.size(); ++i) {
    const fs::path file = cache.Path() / video->md5s[i];
    ASSERT_TRUE(fs::exists(file)) << i;
    EXPECT_EQ(fs::file_size(file), video->fragments[i].size()) << i;
  }
}

TEST_F(PeerDownload, AShareClientThatSendsWrongBytesReachesNothingOfTheProxy) {
  LyingPeer liar;
  ASSERT_TRUE(liar.Start(world->tracker, *video));
  ASSERT_TRUE(world->WaitListed(*video, 4));
  const Received got = world->Fetch(*video, 0, 120s);
  ASSERT_TRUE(got.ended);
  EXPECT_TRUE(SameBytes(got.body, video->bytes));
  EXPECT_GT(liar.Answers(), 0u) << "the liar was asked for blocks";
}

// One of two share clients serves wrong bytes: its disk changed its fragment files in
// place after it announced them (every third block, names and lengths as they were). The
// downloader tells which of the two it is, names it in its log and takes the rest from
// the other; nothing wrong reaches the proxy or the request's cache.
TEST(PeerDownloadLiar, OfTwoShareClientsTheOneServingWrongBytesIsNamedAndLeftOut) {
  const TestVideo video = MakeVideo("http://127.0.0.1:9/v/liar.flv", 3 * 2097152 - 777, 83);
  PeerWorld world;
  world.librarySettings = "enableLog = 1\n";
  ::setenv("XDG_DATA_HOME", (world.dir.Path() / "data").c_str(), 1);
  ASSERT_TRUE(world.Start(2, video));
  ASSERT_TRUE(world.WaitListed(video, 2));
  const SharePeer& liar = *world.peers[0];
  for (const std::string& md5 : video.md5s) {
    std::fstream file(liar.CachePath(md5), std::ios::in | std::ios::out | std::ios::binary);
    const size_t size = fs::file_size(liar.CachePath(md5));
    for (size_t at = 100; at < size; at += 3 * 1024) {
      file.seekp(static_cast<std::streamoff>(at));
      file.put(static_cast<char>(video.bytes[at] ^ 0x40));
    }
    ASSERT_TRUE(file.good()) << md5;
  }
  const Received got = world.Fetch(video, 0, 120s);
  ASSERT_TRUE(got.ended);
  EXPECT_TRUE(SameBytes(got.body, video.bytes));
  const fs::path cache = world.dir.Path() / ("cache" + std::to_string(world.caches));
  for (const auto& entry : fs::directory_iterator(cache)) {
    EXPECT_EQ(Md5Of(ReadText(entry.path())), entry.path().filename().string())
        << "a cached fragment is not what its name says";
  }
  const std::string log = ReadText(world.dir.Path() / "data" / "Tarnwick" / "strumio.log");
  const auto named = [&](const SharePeer& peer) {
    return log.find(":" + std::to_string(peer.Port()) + " sends wrong blocks") != std::string::npos;
  };
  EXPECT_TRUE(named(liar)) << "the liar is named in the log";
  EXPECT_FALSE(named(*world.peers[1]));
}

// Last: it kills one of the share clients.
// Six holders: with more than five sessions the downloader makes no speed check, so the
// dead one's blocks wait out its time-outs and go to the others instead of the request
// ending as too slow, which on a loaded machine it otherwise may.
TEST(PeerDownloadKill, AKilledShareClientLeavesItsBlocksToTheOthers) {
  const TestVideo video = MakeVideo("http://127.0.0.1:9/v/killed.flv", kVideoSize, 79);
  PeerWorld world;
  ASSERT_TRUE(world.Start(6, video));
  ASSERT_TRUE(world.WaitListed(video, 6)) << "the tracker does not list the share clients";
  std::thread killer([&world] {
    // Once the download runs, in the middle of whatever fragment it is at.
    std::this_thread::sleep_for(400ms);
    ::kill(world.peers[0]->Pid(), SIGKILL);
  });
  const Received got = world.Fetch(video, 0, 120s);
  killer.join();
  ASSERT_TRUE(got.ended);
  EXPECT_TRUE(SameBytes(got.body, video.bytes));
}

// One holder, its upload capped: the fragments downloaded ahead get few blocks while the
// current one takes the upload, and each must not be judged slow for the time before it
// became the current one.
TEST(PeerDownloadSlow, ASingleCappedHolderServesEveryFragmentDownloadedAhead) {
  const TestVideo video = MakeVideo("http://127.0.0.1:9/v/capped.flv", 3 * 2097152 + 300000, 80);
  PeerWorld world;
  ASSERT_TRUE(world.Start(1, video, "addressUploadLimit = 4096\n"));
  ASSERT_TRUE(world.WaitListed(video, 1)) << "the tracker does not list the share client";
  const Received got = world.Fetch(video, 0, 60s);
  ASSERT_TRUE(got.ended);
  EXPECT_TRUE(SameBytes(got.body, video.bytes)) << got.body.size() << " bytes came";
}

TEST(PeerDownloadDead, APeerListOfDeadAddressesEndsTheRequestAsTooSlow) {
  const TestVideo video = MakeVideo("http://127.0.0.1:9/v/dead.flv", 3 * 2097152, 78);
  PeerWorld world;
  ASSERT_TRUE(world.Start(0, video));
  ASSERT_TRUE(AnnounceDeadPeers(world.tracker, video, 2));
  ASSERT_TRUE(world.WaitListed(video, 2));
  const auto begin = std::chrono::steady_clock::now();
  const Received got = world.Fetch(video, 0, 30s);
  const auto took = std::chrono::steady_clock::now() - begin;
  ASSERT_TRUE(got.ended);
  EXPECT_EQ(got.header.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << "the video is known";
  EXPECT_TRUE(got.body.empty());
  // A second for the request to start, the socket set-up, the first speed check.
  EXPECT_LT(took, 5s);
}

}  // namespace
}  // namespace strumio::test
