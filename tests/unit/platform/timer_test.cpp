#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "platform/system.h"
#include "platform/thread_timer.h"
#include "platform/wait.h"
#include "platform/waitable_timer.h"

namespace strumio::platform {
namespace {

TEST(WaitableTimer, AutoResetPeriodicSignalsRepeatedly) {
  WaitableTimer timer(false);
  ASSERT_TRUE(timer.Set(0, 10));
  // Each successful wait uses up the signal of an auto-reset timer, so three waits need three
  // expiries.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(WaitForOne(timer, 2000), 0);
  ASSERT_TRUE(timer.Cancel());
  EXPECT_EQ(WaitForOne(timer, 50), kWaitTimeout);
}

TEST(WaitableTimer, ManualResetStaysSignalledUntilSetAgain) {
  WaitableTimer timer(true);
  ASSERT_TRUE(timer.Set(0, 0));
  EXPECT_EQ(WaitForOne(timer, 2000), 0);
  // The wait before left the signal up, so even a zero timeout succeeds.
  EXPECT_EQ(WaitForOne(timer, 0), 0);
  // Setting the timer again takes the signal back; the next expiry is a minute away.
  ASSERT_TRUE(timer.Set(60000, 0));
  EXPECT_EQ(WaitForOne(timer, 20), kWaitTimeout);
}

// The first expiry comes after the due time, the next ones a period apart: a timer set to
// (40, 400) fires early once and then waits long, unlike one set to (400, 40).
TEST(WaitableTimer, FirstExpiryAtTheDueTimeThenEveryPeriod) {
  for (const bool threadTimer : {false, true}) {
    std::vector<uint32_t> expiries;
    const uint32_t start = TickCount();
    WaitableTimer waitable(false);
    ThreadTimer routine;
    if (threadTimer) {
      ASSERT_TRUE(routine.Set(40, 400, [&] { expiries.push_back(TicksSince(start)); }));
      while (expiries.size() < 2 && TicksSince(start) < 5000) SleepAlertable(50);
    } else {
      ASSERT_TRUE(waitable.Set(40, 400));
      for (int i = 0; i < 2 && WaitForOne(waitable, 5000) == 0; ++i)
        expiries.push_back(TicksSince(start));
    }
    ASSERT_EQ(expiries.size(), 2u) << (threadTimer ? "thread timer" : "waitable timer");
    EXPECT_GE(expiries[0], 35u);
    EXPECT_LT(expiries[0], 300u) << (threadTimer ? "thread timer" : "waitable timer");
    EXPECT_GE(expiries[1] - expiries[0], 300u) << (threadTimer ? "thread timer" : "waitable timer");
  }
}

TEST(ThreadTimer, RoutineRunsOnlyInsideAnAlertableWaitOfItsThread) {
  const uint32_t self = CurrentThreadId();
  std::atomic<int> runs{0};
  std::atomic<uint32_t> ranOn{0};
  ThreadTimer timer;
  ASSERT_TRUE(timer.Set(0, 5, [&] {
    ranOn = CurrentThreadId();
    ++runs;
  }));
  // Busy, and then in a wait that is not alertable: nothing may run.
  SleepMs(30);
  WaitableTimer other;
  other.Set(30, 0);
  EXPECT_EQ(WaitForOne(other, 2000, false), 0);
  EXPECT_EQ(runs.load(), 0);
  // Another thread's alertable wait does not run it either.
  std::thread([] { SleepAlertable(30); }).join();
  EXPECT_EQ(runs.load(), 0);

  EXPECT_EQ(SleepAlertable(2000), kWaitTimerRan);
  EXPECT_GE(runs.load(), 1);
  EXPECT_EQ(ranOn.load(), self);
  // A wait for objects that is alertable reports the routine before the object.
  WaitableTimer ready(true);
  ready.Set(0, 0);
  // After 10 ms both the object and the 5 ms routine are due, so the result shows which of them is
  // reported first.
  SleepMs(10);
  EXPECT_EQ(WaitForAny({&ready}, 2000, WaitOptions{false, true}), kWaitTimerRan);
}

TEST(ThreadTimer, NeverRunsAfterCancel) {
  std::atomic<int> runs{0};
  ThreadTimer timer;
  ASSERT_TRUE(timer.Set(0, 1, [&] { ++runs; }));
  SleepMs(20);  // expiries pile up while the thread is busy
  timer.Cancel();
  // Cancel must also drop an expiry that was due but not yet delivered; otherwise this sleep would
  // end with kWaitTimerRan.
  EXPECT_EQ(SleepAlertable(50), kWaitTimeout);
  EXPECT_EQ(runs.load(), 0);
}

TEST(ThreadTimer, KilledFromInsideAnotherTimersRoutine) {
  // Plain integers are enough, since both routines run on this thread.
  int firstRuns = 0, secondRuns = 0;
  ThreadTimer first, second;
  ASSERT_TRUE(second.Set(40, 40, [&] { ++secondRuns; }));
  ASSERT_TRUE(first.Set(0, 0, [&] {
    ++firstRuns;
    second.Cancel();
  }));
  EXPECT_EQ(SleepAlertable(1000), kWaitTimerRan);
  // Lasts past 40, 80 and 120 ms, when the second timer would have expired had it not been
  // cancelled.
  EXPECT_EQ(SleepAlertable(150), kWaitTimeout);
  EXPECT_EQ(firstRuns, 1) << "a one-shot timer runs once";
  EXPECT_EQ(secondRuns, 0);
}

// However a timer was stopped before, setting it again makes it run, once per expiry.
TEST(ThreadTimer, SetAgainAfterItStoppedRunsOnce) {
  // Each row leaves the timer stopped or replaced in another way; the loop below then arms the
  // same timer as a one-shot.
  struct Case {
    const char* name;
    void (*stop)(ThreadTimer& timer, int& runs);
  } cases[] = {
      {"cancelled while armed",
       [](ThreadTimer& timer, int& runs) {
         ASSERT_TRUE(timer.Set(60000, 0, [&runs] { ++runs; }));
         ASSERT_TRUE(timer.Cancel());
       }},
      {"cancelled twice",
       [](ThreadTimer& timer, int& runs) {
         ASSERT_TRUE(timer.Set(60000, 60000, [&runs] { ++runs; }));
         ASSERT_TRUE(timer.Cancel());
         ASSERT_TRUE(timer.Cancel());
       }},
      {"one-shot ran",
       [](ThreadTimer& timer, int& runs) {
         ASSERT_TRUE(timer.Set(0, 0, [&runs] { ++runs; }));
         ASSERT_EQ(SleepAlertable(2000), kWaitTimerRan);
       }},
      {"one-shot ran, then cancelled",
       [](ThreadTimer& timer, int& runs) {
         ASSERT_TRUE(timer.Set(0, 0, [&runs] { ++runs; }));
         ASSERT_EQ(SleepAlertable(2000), kWaitTimerRan);
         ASSERT_TRUE(timer.Cancel());
       }},
      {"cancelled from inside its own routine",
       [](ThreadTimer& timer, int& runs) {
         ASSERT_TRUE(timer.Set(0, 1, [&timer, &runs] {
           ++runs;
           timer.Cancel();
         }));
         ASSERT_EQ(SleepAlertable(2000), kWaitTimerRan);
       }},
      {"replaced while armed",
       [](ThreadTimer& timer, int& runs) {
         ASSERT_TRUE(timer.Set(60000, 0, [&runs] { ++runs; }));
         ASSERT_TRUE(timer.Set(60000, 0, [&runs] { ++runs; }));
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ThreadTimer timer;
    int runs = 0;
    c.stop(timer, runs);
    // A failed ASSERT inside the lambda leaves only the lambda, so the test has to stop here.
    if (::testing::Test::HasFatalFailure()) return;
    // Some of the rows have already run the routine.
    runs = 0;
    ASSERT_TRUE(timer.Set(0, 0, [&runs] { ++runs; }));
    EXPECT_EQ(SleepAlertable(2000), kWaitTimerRan);
    // A second run for the same expiry, or one left over from the row, would end this sleep early.
    EXPECT_EQ(SleepAlertable(30), kWaitTimeout);
    EXPECT_EQ(runs, 1);
  }
}

TEST(ThreadTimer, CancelFromAnotherThreadStopsIt) {
  std::atomic<int> runs{0};
  std::atomic<bool> cancelled{false};
  // A plain pointer, written before armed is set and read after armed is seen. The timer lives on
  // the owner's stack, which stays until cancelled is set, and that happens after Cancel has
  // returned.
  ThreadTimer* shared = nullptr;
  std::atomic<bool> armed{false};
  std::thread owner([&] {
    ThreadTimer timer;
    shared = &timer;
    timer.Set(0, 2, [&] { ++runs; });
    armed = true;
    while (!cancelled) SleepAlertable(5);
    int before = runs;
    // Up to 25 ms of alertable sleep, enough for several 2 ms periods if the timer were still
    // armed.
    for (int i = 0; i < 5; ++i) SleepAlertable(5);
    EXPECT_EQ(runs.load(), before);
  });
  while (!armed) std::this_thread::yield();
  SleepMs(30);
  shared->Cancel();
  cancelled = true;
  owner.join();
  EXPECT_GT(runs.load(), 0);
}

TEST(TickCount, AdvancesInMilliseconds) {
  uint32_t start = TickCount();
  SleepMs(20);
  uint32_t elapsed = TicksSince(start);
  EXPECT_GE(elapsed, 20u);
  // Catches a wrong unit: 20 ms counted in microseconds would be about 20000.
  EXPECT_LT(elapsed, 5000u);
}

}  // namespace
}  // namespace strumio::platform
