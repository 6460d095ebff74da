/*
 * Exercises events together with the waits that consume them: sharing by name, and which of
 * several objects a wait reports. A wait yields the index of a ready object, kWaitTimeout when the
 * time runs out, or kWaitFailed for an event that was not created. Create takes manual reset first
 * and the initial state second; manual reset leaves the signal standing after a successful wait,
 * auto-reset lets one wait take it.
 */
#include <gtest/gtest.h>

#include <thread>

#include "platform/event.h"
#include "platform/wait.h"

namespace strumio::platform {
namespace {

TEST(NamedEvent, OpenedByAnotherThreadSharesTheSignal) {
  Event created = Event::Create(true, false, "NamedEventTest1");
  ASSERT_TRUE(created);
  std::thread opener([] {
    Event opened = Event::Open("NamedEventTest1");
    ASSERT_TRUE(opened);
    opened.Set();
  });
  EXPECT_EQ(WaitForOne(created, 5000), 0);
  opener.join();
  // Manual reset: stays signalled until reset.
  EXPECT_EQ(WaitForOne(created, 0), 0);
  created.Reset();
  EXPECT_EQ(WaitForOne(created, 0), kWaitTimeout);
}

TEST(NamedEvent, LivesWhileAnyHandleIsOpen) {
  Event first = Event::Create(true, false, "NamedEventTest2");
  Event second = Event::Open("NamedEventTest2");
  ASSERT_TRUE(second);
  first.Close();
  EXPECT_TRUE(Event::Open("NamedEventTest2")) << "one handle is still open";
  second.Close();
  EXPECT_FALSE(Event::Open("NamedEventTest2")) << "the last handle closed";
  EXPECT_FALSE(Event::Open("NoSuchEventEver"));

  // Starts out true so that Create has to write false: the last handle closed above, so the name
  // is free again.
  bool existed = true;
  Event again = Event::Create(true, false, "NamedEventTest2", &existed);
  EXPECT_FALSE(existed);
  // The flags differ from those of the first Create, but the name decides: the existing event
  // comes back and compares equal.
  Event same = Event::Create(false, true, "NamedEventTest2", &existed);
  EXPECT_TRUE(existed);
  EXPECT_TRUE(same == again);
}

TEST(WaitForAny, ReportsLowestReadyIndexAndTakesOnlyThatSignal) {
  Event a = Event::Create(false, false);
  Event b = Event::Create(false, true);
  Event c = Event::Create(false, true);
  EXPECT_EQ(WaitForAny({&a, &b, &c}, 0), 1);
  // b's auto-reset signal was taken, c's was not.
  EXPECT_EQ(WaitForAny({&a, &b, &c}, 0), 2);
  EXPECT_EQ(WaitForAny({&a, &b, &c}, 0), kWaitTimeout);
}

TEST(WaitForAny, AutoResetReleasesExactlyOneOfManyWaiters) {
  Event event = Event::Create(false, false);
  std::atomic<int> woken{0};
  std::vector<std::thread> waiters;
  for (int i = 0; i < 4; ++i)
    waiters.emplace_back([&] {
      // The three waiters that miss the signal give up after 300 ms and can be joined. Set may run
      // before they wait; the signal then stands until one takes it.
      if (WaitForOne(event, 300) == 0) ++woken;
    });
  event.Set();
  for (auto& t : waiters) t.join();
  EXPECT_EQ(woken.load(), 1);
}

TEST(WaitForAny, TimesOutWithoutSignal) {
  Event event = Event::Create(true, false);
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(WaitForOne(event, 50), kWaitTimeout);
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(50));
}

TEST(WaitForAll, NeedsEveryObjectAtOnce) {
  Event a = Event::Create(true, false);
  Event b = Event::Create(true, false);
  a.Set();
  EXPECT_EQ(WaitForAll({&a, &b}, 30), kWaitTimeout);
  // b is set about 20 ms later, so the long wait has to notice a change that comes after a was
  // already signalled.
  std::thread setter([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    b.Set();
  });
  EXPECT_EQ(WaitForAll({&a, &b}, 5000), 0);
  setter.join();
  EXPECT_TRUE(a.IsSet());
  EXPECT_TRUE(b.IsSet()) << "manual-reset events stay signalled";
}

TEST(WaitForAny, ClosedObjectFails) {
  Event empty;
  EXPECT_EQ(WaitForOne(empty, 0), kWaitFailed);
}

}  // namespace
}  // namespace strumio::platform
