// The start-up part of the UDP downloader that the strategy choice and the HTTP-only
// strategies rely on.

#include "p2p/udp_downloader.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/event.h"
#include "platform/wait.h"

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

TEST(UdpDownloaderStartUp, SignalsStartThenEndsAfterTheGoSignal) {
  for (bool stoppedFirst : {true, false}) {
    const int number = stoppedFirst ? 3 : 4;
    UdpEvents events(number);
    UDPDownloader udp(number, "http://v.example/a.flv", NoBytes, NoBytes);
    ASSERT_TRUE(udp.start());
    ASSERT_EQ(platform::WaitForOne(events.start(), 5000), 0);
    EXPECT_FALSE(udp.MetafileKnown()) << "no peer download yet: the HTTP side is chosen";
    EXPECT_FALSE(events.end().IsSet()) << "it waits for its go signal";
    if (stoppedFirst) udp.Stop();
    events.processed().Set();
    ASSERT_EQ(platform::WaitForOne(events.end(), 5000), 0);
    EXPECT_TRUE(events.ready().IsSet()) << "its end is handed over as well";
    EXPECT_EQ(udp.status, UDPDownloader::kStopped);
    // Stopped at once it ends cleanly; otherwise no metafile puts every fragment out of
    // range.
    EXPECT_EQ(udp.result, stoppedFirst ? 0 : -1);
    EXPECT_FALSE(udp.finished);
  }
}

TEST(UdpDownloaderStartUp, DeliveredPositionFollowsTheLastBlockHandedOver) {
  UdpEvents events(5);
  UDPDownloader udp(5, "k", NoBytes, NoBytes);
  udp.SetFragmentIndex(3);
  udp.frontier = 99;
  EXPECT_EQ(udp.DeliveredPosition(), 6393856u);
  udp.SetFragmentIndex(0);
  udp.frontier = -1;
  EXPECT_EQ(udp.DeliveredPosition(), 0u);
}

}  // namespace
}  // namespace strumio
