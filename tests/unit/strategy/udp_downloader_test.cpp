// The start-up part of the UDP downloader that the strategy choice and the HTTP-only
// strategies rely on.

#include "p2p/udp_downloader.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "platform/event.h"
#include "platform/wait.h"
#include "support/settings_override.h"

namespace strumio {
namespace {

int32_t NoBytes(const char*, int32_t, int32_t) {
  return 0;
}

struct UdpEvents {
  explicit UdpEvents(int number) {
    for (const char* prefix :
         {"UdpDownloaderStart", "UdpDownloaderEnd", "UdpDataReady", "UdpDataProcessed"})
      events.push_back(platform::Event::Create(true, false, prefix + std::to_string(number)));
  }
  platform::Event& start() { return events[0]; }
  platform::Event& end() { return events[1]; }
  platform::Event& ready() { return events[2]; }
  platform::Event& processed() { return events[3]; }
  std::vector<platform::Event> events;
};

// The tracker's port is closed: every query fails at once.
class UdpDownloaderStartUp : public ::testing::Test {
 protected:
  test::SettingsOverride settings{{{"trackerHost", "127.0.0.1:1"}}};
};

TEST_F(UdpDownloaderStartUp, SignalsStartThenEndsAfterTheGoSignal) {
  for (bool stoppedFirst : {true, false}) {
    const int number = stoppedFirst ? 3 : 4;
    UdpEvents events(number);
    // Its fragment buffer is larger than a Windows thread's whole stack.
    auto owned =
        std::make_unique<UDPDownloader>(number, "http://v.example/a.flv", NoBytes, NoBytes);
    UDPDownloader& udp = *owned;
    ASSERT_TRUE(udp.start());
    ASSERT_EQ(platform::WaitForOne(events.start(), 5000), 0);
    EXPECT_FALSE(udp.MetafileKnown()) << "no tracker answered: the HTTP side is chosen";
    EXPECT_EQ(udp.result, -1) << "the metafile query failed";
    EXPECT_FALSE(events.end().IsSet()) << "it waits for its go signal";
    if (stoppedFirst) udp.Stop();
    events.processed().Set();
    ASSERT_EQ(platform::WaitForOne(events.end(), 5000), 0);
    EXPECT_TRUE(events.ready().IsSet()) << "its end is handed over as well";
    EXPECT_EQ(udp.status, UDPDownloader::kStopped);
    EXPECT_EQ(udp.result, -1);
    EXPECT_FALSE(udp.finished);
  }
}

TEST_F(UdpDownloaderStartUp, DeliveredPositionIsWhereTheForwardDownloadStarted) {
  struct Case {
    int16_t fragment;
    uint32_t offset;
    bool forward;
    uint32_t position;
  };
  // Nothing delivered yet: the continuation starts where this download was to start,
  // also past 2 GiB, and at 0 for a downloader that never was set up.
  for (const Case& c : {Case{-1, 0, true, 0}, Case{3, 1000, true, 6292456},
                        Case{1500, 100, true, 3145728100u}, Case{7, 5, false, 0}}) {
    UdpEvents events(5);
    auto owned = std::make_unique<UDPDownloader>(5, "k", NoBytes, NoBytes);
    UDPDownloader& udp = *owned;
    EXPECT_EQ(udp.DeliveredPosition(), 0u);
    ASSERT_TRUE(udp.start());
    ASSERT_EQ(platform::WaitForOne(events.start(), 5000), 0);
    udp.SetFragmentIndex(c.fragment);
    udp.startOffset = c.offset;
    udp.forward = c.forward;
    events.processed().Set();
    ASSERT_EQ(platform::WaitForOne(events.end(), 5000), 0);
    EXPECT_EQ(udp.DeliveredPosition(), c.position) << c.fragment;
  }
}

TEST(UdpDownloaderSpeed, CheckedWithAtMostFiveActiveSessionsFromTheFirstPeriodOn) {
  struct Case {
    int32_t active, blocks;
    uint32_t elapsed;
    bool slow;
    int32_t speed;  // -1: not measured
  };
  const Case cases[] = {
      {5, 9, 200, true, 45},     // 45 KiB/s with five sessions
      {6, 9, 200, false, -1},    // six: no check
      {5, 10, 200, false, 50},   // 50 KiB/s is enough
      {1, 0, 199, false, -1},    // before the first full period
      {1, 0, 200, true, 0},
      {5, 99, 2000, true, 49},
  };
  for (const Case& c : cases) {
    int32_t speed = -1;
    EXPECT_EQ(UDPDownloader::TooSlow(c.active, c.blocks, c.elapsed, speed), c.slow)
        << c.active << " sessions, " << c.blocks << " blocks in " << c.elapsed << " ms";
    EXPECT_EQ(speed, c.speed) << c.active << " sessions, " << c.blocks << " blocks";
  }
}

}  // namespace
}  // namespace strumio
