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
    EXPECT_FALSE(udp.MetafileKnown()) << "no tracker answers here: the HTTP side is chosen";
    EXPECT_FALSE(events.end().IsSet()) << "it waits for its go signal";
    if (stoppedFirst) udp.Stop();
    events.processed().Set();
    ASSERT_EQ(platform::WaitForOne(events.end(), 5000), 0);
    EXPECT_TRUE(events.ready().IsSet()) << "its end is handed over as well";
    EXPECT_EQ(udp.status, UDPDownloader::kStopped);
    // The failed metafile query shows in the result, stopped or not.
    EXPECT_EQ(udp.result, -1);
    EXPECT_FALSE(udp.finished);
  }
}

}  // namespace
}  // namespace strumio
