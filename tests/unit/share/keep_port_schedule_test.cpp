#include "share/keep_port_schedule.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

namespace strumio {
namespace {

Ipv4SocketAddress Address(const char* dotted, uint16_t port) {
  Ipv4SocketAddress address;
  Ipv4SocketAddress::FromText(dotted, port, address);
  return address;
}

// The ticks at which each address got a keep-port datagram, the loop looking every 50 ms
// from 0 to untilMs; events[tick] runs before the look at that tick.
void Loop(KeepPortSchedule& schedule, uint32_t untilMs,
          const std::map<uint32_t, std::function<void(uint32_t)>>& events,
          std::map<std::string, std::vector<uint32_t>>& sent) {
  for (uint32_t tick = 0; tick <= untilMs; tick += 50) {
    if (auto event = events.find(tick); event != events.end()) event->second(tick);
    if (auto send = schedule.ParentDue(tick)) sent[send->to.Text()].push_back(tick);
    for (const auto& send : schedule.RemoteDue(tick)) sent[send.to.Text()].push_back(tick);
  }
}

std::vector<uint32_t> Every(uint32_t first, uint32_t period, int count) {
  std::vector<uint32_t> ticks;
  for (int i = 0; i < count; ++i) ticks.push_back(first + period * static_cast<uint32_t>(i));
  return ticks;
}

// Joined at 0 and asked by a downloader at 1,000 ms: the parent every 15 s, the
// downloader ten times, at once and then on the 3 s ticks, and never again.
TEST(KeepPortSchedule, ParentEveryFifteenSecondsDownloaderTenTimesThreeSecondsApart) {
  KeepPortSchedule schedule;
  const Ipv4SocketAddress parent = Address("10.0.0.1", 53223), downloader = Address("10.0.0.7", 53300);
  std::map<std::string, std::vector<uint32_t>> sent;
  Loop(schedule, 70000,
      {{0, [&](uint32_t tick) { schedule.Joined(parent, tick); }},
       {1000, [&](uint32_t tick) { sent[schedule.AddRemote(downloader).to.Text()].push_back(tick); }}},
      sent);
  EXPECT_EQ(sent[parent.Text()], Every(15000, 15000, 4));
  std::vector<uint32_t> expected{1000};
  for (uint32_t tick : Every(3000, 3000, 9)) expected.push_back(tick);
  EXPECT_EQ(sent[downloader.Text()], expected);
  EXPECT_EQ(schedule.Remotes(), 0u);
}

// Before the first join a connect text gets its first datagram only; the remote tick
// starts with the join. A parent that is gone is sent nothing while its tick runs on, and
// the same address named twice gets twice the datagrams.
TEST(KeepPortSchedule, BeforeAJoinAfterALossAndTwice) {
  KeepPortSchedule schedule;
  const Ipv4SocketAddress parent = Address("10.0.0.1", 53223), downloader = Address("10.0.0.8", 53301);
  EXPECT_FALSE(schedule.RemoteIn(0));
  EXPECT_FALSE(schedule.ParentIn(0));
  std::map<std::string, std::vector<uint32_t>> sent;
  Loop(schedule, 40000,
      {{0, [&](uint32_t tick) { sent[schedule.AddRemote(downloader).to.Text()].push_back(tick); }},
       {10000, [&](uint32_t tick) { schedule.Joined(parent, tick); }},
       {10050, [&](uint32_t tick) { sent[schedule.AddRemote(downloader).to.Text()].push_back(tick); }},
       {26000, [&](uint32_t) { schedule.ParentGone(); }}},
      sent);
  EXPECT_EQ(sent[parent.Text()], std::vector<uint32_t>{25000}) << "nothing at 40000 once gone";
  // First connect: 0, then nine on the ticks from the join; second: 10050, then nine.
  std::vector<uint32_t> expected{0, 10000, 10050};
  for (uint32_t tick : Every(13000, 3000, 8)) {
    expected.push_back(tick);
    expected.push_back(tick);
  }
  expected.push_back(37000);
  EXPECT_EQ(sent[downloader.Text()], expected);
  EXPECT_EQ(schedule.ParentIn(40000), 15000u) << "its tick at 40000 came, with nothing to send";
}

// The loop sets its timers from what is left to the next tick, and a loop that fell
// behind does not make missed ticks up.
TEST(KeepPortSchedule, TimersAreSetToTheNextTickAndMissedTicksAreNotMadeUp) {
  KeepPortSchedule schedule;
  schedule.Joined(Address("10.0.0.1", 1), 100);
  EXPECT_EQ(schedule.ParentIn(100), 15000u);
  EXPECT_EQ(schedule.RemoteIn(100), 0u);
  schedule.AddRemote(Address("10.0.0.9", 2));
  EXPECT_EQ(schedule.RemoteDue(100).size(), 1u);
  EXPECT_EQ(schedule.RemoteIn(1100), 2000u);
  EXPECT_EQ(schedule.RemoteDue(10000).size(), 1u) << "three ticks missed, one datagram";
  EXPECT_EQ(schedule.RemoteIn(10000), 2100u);
  EXPECT_TRUE(schedule.ParentDue(100000));
  EXPECT_FALSE(schedule.ParentDue(100001));
  EXPECT_EQ(schedule.ParentIn(100001), 5099u);
}

}  // namespace
}  // namespace strumio
