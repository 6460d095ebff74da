#include "p2p/crowd_pace.h"

#include <gtest/gtest.h>

namespace strumio {
namespace {

TEST(CrowdPace, AFragmentWaitsUntilTheOriginAloneCouldStillBringItInTime) {
  // Started at tick 1000 on fragment 2, a fragment taking 1000 ms from the origin.
  const CrowdPace pace(1000, 2, 1000);
  struct Case {
    int32_t fragment;
    uint32_t now;
    bool mayWait;
  } cases[] = {
      {2, 1000, true},  {2, 1499, true},  {2, 1500, false},  // half a fragment of grace
      {3, 2499, true},  {3, 2500, false}, {5, 4499, true},   {5, 4500, false},
      {1, 90000, true},  // before the start: never the origin's
  };
  for (const Case& c : cases)
    EXPECT_EQ(pace.MayWait(c.fragment, c.now), c.mayWait) << c.fragment << " at " << c.now;
  // Ticks wrap: the difference counts.
  const CrowdPace wrapped(0xFFFFFF00u, 0, 1000);
  EXPECT_TRUE(wrapped.MayWait(1, 0x00000200u));
  EXPECT_FALSE(wrapped.MayWait(1, 0x00000600u));
}

TEST(CrowdPace, ThePaceIsTheQuickestStepOfTheViewersAheadOnceTheyTookTwo) {
  CrowdPace pace(0, 0, 1000);
  struct Step {
    uint32_t tick;
    int64_t count;
    uint32_t fragmentMs;
  } steps[] = {
      {0, 3, 1000},      // the first answer: nothing known of its past
      {100, 3, 1000},    // no growth
      {2000, 4, 1000},   // the first growth only starts the clock
      {6000, 6, 1000},   // one step (two fragments in 4 s) may follow a stall
      {7000, 5, 1000},   // an older answer changes nothing
      {10000, 8, 2000},  // a second step as quick: the pace
      {25000, 9, 2000},  // a stall says nothing of the origin
      {28000, 11, 1500},
  };
  for (const Step& step : steps) {
    pace.Listed(step.tick, step.count);
    EXPECT_EQ(pace.FragmentMs(), step.fragmentMs) << step.tick;
  }
  EXPECT_TRUE(pace.MayWait(2, 3749));
  EXPECT_FALSE(pace.MayWait(2, 3750));
  // Ahead of the schedule (fragment 5 due to start at 7500): it stays.
  pace.Restart(7000, 5);
  EXPECT_TRUE(pace.MayWait(5, 8249));  // counted again from 7000 it would end at 7750
  EXPECT_FALSE(pace.MayWait(5, 8250));
  // Behind it: counted again from fragment 7 at tick 40000, at the pace learnt (1500 ms).
  pace.Restart(40000, 7);
  EXPECT_EQ(pace.FragmentMs(), 1500u);
  EXPECT_TRUE(pace.MayWait(7, 40749));
  EXPECT_FALSE(pace.MayWait(7, 40750));
  EXPECT_TRUE(pace.MayWait(8, 42249));
  EXPECT_FALSE(pace.MayWait(8, 42250));
  EXPECT_TRUE(pace.MayWait(6, 90000));
}

TEST(CrowdPace, PeersPastTheScheduleKeepTheFragmentWhileTheirRestComesSoonerThanTheOrigin) {
  // The origin's fragment time is 1000 ms, assumed; a fragment has 2048 blocks.
  CrowdPace pace(0, 0, 1000);
  struct Case {
    int32_t received;
    uint32_t elapsedMs;
    bool keepsAhead;
  } cases[] = {
      {1536, 600, true},   // 4 MiB/s: the rest in 200 ms
      {1024, 999, true},   // the rest in 999 ms
      {1024, 1000, false},  // as late as the origin from now: handed over
      {512, 500, false},   // 2 MiB/s and a quarter done: the rest takes 1500 ms
      {0, 600, false},     // nothing came: nothing to go by
      {2048, 5000, true},  // whole
  };
  for (const Case& c : cases)
    EXPECT_EQ(pace.KeepsAhead(c.received, 2048, c.elapsedMs), c.keepsAhead)
        << c.received << " in " << c.elapsedMs;
  EXPECT_FALSE(pace.KeepsAhead(10, 0, 1));

  // An origin measured on this download's own path replaces the assumed pace.
  pace.OriginBrought(256 * 1024, 5000);  // too short a part to tell
  EXPECT_EQ(pace.FragmentMs(), 1000u);
  pace.OriginBrought(2 * 1024 * 1024, 4000);  // 512 KiB/s
  EXPECT_EQ(pace.FragmentMs(), 4000u);
  EXPECT_TRUE(pace.KeepsAhead(512, 2048, 1000));  // the rest in 3000 ms: sooner
  EXPECT_TRUE(pace.MayWait(0, 1999));
  EXPECT_FALSE(pace.MayWait(0, 2000));
  pace.OriginBrought(1024 * 1024, 250);  // 4 MiB/s
  EXPECT_EQ(pace.FragmentMs(), 500u);
}

}  // namespace
}  // namespace strumio
