/*
 * Tests the loop that waits for events, timers and thread messages and calls their handlers on the
 * thread running it. Some tests call Loop directly on a waiter they own; others hand closures to a
 * separate loop thread and poll for the outcome. Timers run only while at least one event is
 * registered, so the timer tests keep an idle event in the waiter. The handlers belong to the
 * tests, which is why their Release does nothing.
 */
#include "framework/event_waiter.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "framework/ievent_handler.h"
#include "framework/ithread_handler.h"
#include "framework/itimer_handler.h"
#include "loop_thread.h"
#include "platform/event.h"
#include "platform/message_queue.h"
#include "platform/system.h"

namespace kiv {
namespace {

namespace platform = strumio::platform;
using test::LoopThread;
using test::RunBounded;
using test::WaitUntil;

// Records its name on every event, and runs an optional action.
class NamedHandler : public IEventHandler {
 public:
  // The log is held by reference, so handlers given the same vector record their calls in one
  // common order. It must outlive them.
  NamedHandler(std::string n, std::vector<std::string>& log) : name(std::move(n)), served(log) {}
  void Release() override {}
  void OnEvent() override {
    served.push_back(name);
    // Runs after the name is logged, so an action that looks at the log's size counts its own
    // call.
    if (action) action();
  }
  std::string name;
  std::vector<std::string>& served;
  std::function<void()> action;
};

// Counts its calls and notes the thread before running the action, which gets the timer's own
// handle. The counters are atomic because the test thread polls them while the loop thread writes.
class FunctionTimer : public ITimerHandler {
 public:
  void Release() override {}
  void OnTimer(TimerHandle timer) override {
    ++calls;
    lastThread = platform::CurrentThreadId();
    if (action) action(timer);
  }
  std::atomic<int> calls{0};
  std::atomic<uint32_t> lastThread{0};
  std::function<void(TimerHandle)> action;
};

TEST(EventWaiter, RegistrationLimits) {
  CEventWaiter waiter;
  std::vector<std::string> log;
  std::vector<std::unique_ptr<NamedHandler>> handlers;
  std::vector<platform::Event> events;
  // Makes one event more than the limit. Addresses of elements are taken only after this loop,
  // since a growing vector moves them.
  for (size_t i = 0; i <= CEventWaiter::kMaxEvents; ++i) {
    events.push_back(platform::Event::Create(true, false));
    handlers.push_back(std::make_unique<NamedHandler>(std::to_string(i), log));
  }
  ASSERT_TRUE(waiter.AddEvent(&events[0], handlers[0].get()));
  // The event alone decides what is a duplicate; another handler does not help.
  EXPECT_FALSE(waiter.AddEvent(&events[0], handlers[1].get())) << "same event twice";
  for (size_t i = 1; i < CEventWaiter::kMaxEvents; ++i)
    ASSERT_TRUE(waiter.AddEvent(&events[i], handlers[i].get()));
  EXPECT_FALSE(waiter.AddEvent(&events.back(), handlers.back().get())) << "61st event";
  EXPECT_EQ(waiter.EventCount(), CEventWaiter::kMaxEvents);
  // Removal goes by handler and frees the slot, so the event refused above for lack of room is
  // accepted below.
  EXPECT_TRUE(waiter.RemoveEvent(handlers[3].get()));
  EXPECT_FALSE(waiter.RemoveEvent(handlers[3].get()));
  EXPECT_TRUE(waiter.AddEvent(&events.back(), handlers.back().get()));
}

TEST(EventWaiter, LoopWithNothingToWaitForReturnsAtOnce) {
  RunBounded([] {
    CEventWaiter waiter;
    waiter.Loop();
  });
}

TEST(EventWaiter, EventsSignalledTogetherAreServedInTurn) {
  RunBounded([] {
    CEventWaiter waiter;
    std::vector<std::string> served;
    NamedHandler a("a", served), b("b", served);
    // Manual-reset events stay signalled: without the move to the end, "a" would win
    // every wait.
    platform::Event ea = platform::Event::Create(true, true);
    platform::Event eb = platform::Event::Create(true, true);
    waiter.AddEvent(&ea, &a);
    waiter.AddEvent(&eb, &b);
    auto stopAfterSix = [&] {
      // The sixth call comes from "b". It removes both handlers, which leaves nothing to wait for,
      // and so Loop returns.
      if (served.size() < 6) return;
      // A handler removing itself inside OnEvent is not added back.
      waiter.RemoveEvent(&a);
      waiter.RemoveEvent(&b);
    };
    a.action = stopAfterSix;
    b.action = stopAfterSix;
    waiter.Loop();
    EXPECT_EQ(served, (std::vector<std::string>{"a", "b", "a", "b", "a", "b"}));
    EXPECT_EQ(waiter.EventCount(), 0u);
  });
}

TEST(EventWaiter, WithoutEventsOnlyMessagesAreServedAndTimersWait) {
  LoopThread loop;
  FunctionTimer timer;
  auto idle = platform::Event::Create(true, false);
  std::vector<std::string> unused;
  NamedHandler idleHandler("idle", unused);
  // A period of 0 makes this a one-shot timer.
  loop.Run([&] { EXPECT_NE(loop.waiter->SetTimer(&timer, 1, 0), nullptr); });
  // The loop waits for its queue alone, not alertable: the due timer does not run...
  platform::SleepMs(30);
  // That this closure runs at all shows the loop is alive and serving messages while the timer is
  // held back.
  loop.Run([&] { EXPECT_EQ(timer.calls.load(), 0); });
  EXPECT_EQ(timer.calls.load(), 0);
  // ...until an event is registered and the loop waits alertably again.
  loop.Run([&] { loop.waiter->AddEvent(&idle, &idleHandler); });
  ASSERT_TRUE(WaitUntil([&] { return timer.calls.load() == 1; }));
  loop.Run([&] {
    EXPECT_EQ(loop.waiter->TimerCount(), 1u) << "a fired one-shot keeps its record";
    // The handler and the event are declared after the loop and so destroyed before it; left
    // registered, they would leave the waiter with dangling pointers.
    loop.waiter->RemoveEvent(&idleHandler);
  });
}

TEST(EventWaiter, TimersRunOnTheLoopThreadUntilKilled) {
  LoopThread loop;
  auto idle = platform::Event::Create(true, false);  // keeps the loop in its alertable wait
  std::vector<std::string> unused;
  NamedHandler idleHandler("idle", unused);
  FunctionTimer periodic;
  TimerHandle handle = nullptr;
  loop.Run([&] {
    loop.waiter->AddEvent(&idle, &idleHandler);
    handle = loop.waiter->SetTimer(&periodic, 5, 5);
    EXPECT_EQ(loop.waiter->TimerCount(), 1u);
  });
  ASSERT_NE(handle, nullptr);
  ASSERT_TRUE(WaitUntil([&] { return periodic.calls.load() >= 3; }));
  EXPECT_EQ(periodic.lastThread.load(), loop.ThreadId());
  loop.Run([&] {
    // KillTimer answers 1 for a timer it knows and 0 once the record is gone.
    EXPECT_EQ(loop.waiter->KillTimer(handle), 1);
    EXPECT_EQ(loop.waiter->TimerCount(), 0u);
    EXPECT_EQ(loop.waiter->KillTimer(handle), 0) << "no longer known";
  });
  // The count is read after the kill; the sleep that follows spans several periods, enough for a
  // surviving timer to show.
  const int calls = periodic.calls.load();
  platform::SleepMs(30);
  EXPECT_EQ(periodic.calls.load(), calls);
  loop.Run([&] { loop.waiter->RemoveEvent(&idleHandler); });
}

TEST(EventWaiter, TimerKilledInsideAnotherTimersCallbackNeverRuns) {
  LoopThread loop;
  auto idle = platform::Event::Create(true, false);
  std::vector<std::string> unused;
  NamedHandler idleHandler("idle", unused);
  FunctionTimer first, second;
  TimerHandle a = nullptr, b = nullptr;
  // Both fall due while the loop thread is busy, so one wait finds both expired: whichever
  // runs first kills the other (and itself, from inside its own callback).
  first.action = [&](TimerHandle self) {
    // The other timer has already expired by now, so removing it must also cancel a callback that
    // is due but not yet made.
    loop.waiter->KillTimer(b);
    loop.waiter->KillTimer(self);
  };
  second.action = [&](TimerHandle self) {
    loop.waiter->KillTimer(a);
    loop.waiter->KillTimer(self);
  };
  // Both handles are stored before the loop thread goes back to waiting, so neither callback can
  // find the other's handle still null.
  loop.Run([&] {
    loop.waiter->AddEvent(&idle, &idleHandler);
    a = loop.waiter->SetTimer(&first, 10, 10);
    b = loop.waiter->SetTimer(&second, 10, 10);
    platform::SleepMs(40);
  });
  ASSERT_TRUE(WaitUntil([&] { return first.calls + second.calls >= 1; }));
  // Both timers repeat every 10, so this pause would let one that survived raise the sum above 1.
  platform::SleepMs(50);
  EXPECT_EQ(first.calls + second.calls, 1);
  loop.Run([&] {
    EXPECT_EQ(loop.waiter->TimerCount(), 0u);
    loop.waiter->RemoveEvent(&idleHandler);
  });
}

// Counts its destruction, to see a waiter freed exactly once.
class CountedWaiter : public CEventWaiter {
 public:
  explicit CountedWaiter(std::atomic<int>& d) : destroyed(d) {}
  ~CountedWaiter() override { ++destroyed; }
  std::atomic<int>& destroyed;
};

TEST(EventWaiter, ReleasedInsideItsOwnLoopGoesWhenTheDispatchReturns) {
  std::atomic<int> destroyed{0};
  RunBounded([&] {
    // Made with new because Release is what frees it.
    auto* waiter = new CountedWaiter(destroyed);
    // A local class cannot use the variables of the function around it, so the waiter reaches it
    // through a public member.
    class Releaser : public IThreadHandler {
     public:
      void Release() override {}
      int32_t Run() override { return 0; }
      int32_t OnMessage(uint32_t, uintptr_t, intptr_t) override {
        waiter->Release();
        // Still alive until this dispatch returns.
        waiter->SetMessageHandler(nullptr);
        return 0;
      }
      CEventWaiter* waiter = nullptr;
    } releaser;
    releaser.waiter = waiter;
    waiter->SetMessageHandler(&releaser);
    // The queue belongs to the calling thread, so the message must be posted from the thread that
    // then runs Loop. No event is registered; the message handler alone keeps the loop waiting.
    platform::MessageQueue::ForCurrentThread().Post({5000, 0, 0});
    waiter->Loop();
  });
  EXPECT_EQ(destroyed.load(), 1);
}

}  // namespace
}  // namespace kiv
