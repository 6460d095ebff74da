/*
 * Exercises framework threads made by CThreadManager: unique names, message order, calls from
 * other threads, and the ways a thread object comes to its end. Each test hands a RecordingHandler
 * to CreateThread; once started, the thread runs the handler's Run, which enters MessageLoop, and
 * the loop delivers messages back to OnMessage, where they are recorded. The handler's thread
 * pointer has to be set before Start, because Run uses it unchecked. Started threads are driven
 * inside RunBounded, so a hang aborts the test binary instead of stalling it.
 */
#include "framework/kiv_thread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include "framework/ithread_handler.h"
#include "framework/thread_manager.h"
#include "loop_thread.h"
#include "platform/system.h"
#include "platform/wait.h"

namespace kiv {
namespace {

using strumio::platform::CurrentThreadId;
using test::RunBounded;
using test::WaitUntil;

// Runs MessageLoop and records what it receives; answers a Call with twice its wParam.
class RecordingHandler : public IThreadHandler {
 public:
  // Only a handler made with new may reach this. The tests that keep theirs on the stack count on
  // the thread not calling it.
  void Release() override { delete this; }
  ~RecordingHandler() override {
    if (destroyed) ++*destroyed;
  }
  int32_t Run() override {
    runThreadId = CurrentThreadId();
    return thread->MessageLoop();
  }
  int32_t OnMessage(uint32_t message, uintptr_t wParam, intptr_t) override {
    {
      // The lock is dropped before onMessage runs: that closure may Call into this same handler on
      // the same thread, and a std::mutex cannot be locked twice by one thread.
      std::lock_guard guard(lock);
      messages.push_back(message);
    }
    servedOn = CurrentThreadId();
    if (onMessage) onMessage(message);
    return static_cast<int32_t>(wParam * 2);
  }
  std::vector<uint32_t> Messages() {
    std::lock_guard guard(lock);
    return messages;
  }

  IThread* thread = nullptr;
  std::atomic<uint32_t> runThreadId{0};
  std::atomic<uint32_t> servedOn{0};
  // Null when the test does not count; otherwise the counter must outlive the handler, whose
  // destructor writes to it.
  std::atomic<int>* destroyed = nullptr;
  std::function<void(uint32_t)> onMessage;
  std::mutex lock;
  std::vector<uint32_t> messages;
};

TEST(KivThread, NamesAreUniqueUntilTheThreadIsReleased) {
  CThreadManager manager;
  RecordingHandler first, second;
  IThread* thread = manager.CreateThread(&first, "Tree 1", false, 0);
  ASSERT_NE(thread, nullptr);
  // A refused name must leave the handler unused, since second goes to another thread right after.
  EXPECT_EQ(manager.CreateThread(&second, "Tree 1", false, 0), nullptr);
  IThread* other = manager.CreateThread(&second, "Tree 2", false, 0);
  ASSERT_NE(other, nullptr);
  // Never started: released without waiting, and the name is free again.
  RunBounded([&] { thread->Release(); });
  IThread* again = manager.CreateThread(&first, "Tree 1", false, 0);
  ASSERT_NE(again, nullptr);
  again->Release();
  other->Release();
}

TEST(KivThread, StartMessageComesFirstAndStopEndsTheLoopWithZero) {
  CThreadManager manager;
  RecordingHandler handler;
  auto* thread = static_cast<CKivThread*>(manager.CreateThread(&handler, "loop", false, 0));
  handler.thread = thread;
  RunBounded([&] {
    // A failed ASSERT leaves only this closure; the checks after RunBounded still run.
    ASSERT_EQ(thread->Start(), 0);
    EXPECT_NE(thread->ThreadId(), 0u);
    EXPECT_EQ(manager.FindThread(thread->ThreadId()), thread);
    EXPECT_TRUE(thread->PostMessage(5000, 0, 0));
    EXPECT_TRUE(thread->PostMessage(5001, 0, 0));
    EXPECT_EQ(thread->Wait(20), strumio::platform::kWaitTimeout);

    // Without waiting the id stays; a second Stop posts another quit and waits.
    EXPECT_EQ(thread->Stop(false), 0);
    EXPECT_NE(thread->ThreadId(), 0u);
    EXPECT_EQ(thread->Wait(5000), 0);
    EXPECT_EQ(thread->Stop(true), 0);
    EXPECT_EQ(thread->ThreadId(), 0u);
  });
  // The test never posts the start message; the thread supplies it ahead of 5000 and 5001. The
  // quit messages end the loop without reaching the handler.
  EXPECT_EQ(handler.Messages(), (std::vector<uint32_t>{kThreadStartMessage, 5000, 5001}));
  EXPECT_EQ(handler.runThreadId.load(), handler.servedOn.load());
  EXPECT_EQ(thread->Suspend(), -1) << "no safe suspension of a running thread";
  EXPECT_EQ(thread->Resume(), -1);
  thread->Release();
}

TEST(KivThread, CallRunsOnTheThreadAndReturnsItsResult) {
  CThreadManager manager;
  RecordingHandler handler;
  IThread* thread = manager.CreateThread(&handler, "calls", false, 0);
  handler.thread = thread;
  // A Call from inside the thread's own handler must not wait for itself.
  std::atomic<int32_t> nested{0};
  handler.onMessage = [&](uint32_t message) {
    // Calling only on 6001 stops the recursion, as 6002 passes through here too. Its answer is 21
    // * 2 = 42.
    if (message == 6001) nested = thread->Call(6002, 21, 0);
  };
  RunBounded([&] {
    thread->Start();
    std::vector<std::thread> callers;
    std::atomic<int> wrong{0};
    for (int c = 0; c < 4; ++c) {
      callers.emplace_back([&, c] {
        for (uintptr_t i = 0; i < 50; ++i) {
          // Callers use separate ranges, so an answer given to the wrong caller shows up: caller 2
          // sends 200 to 249 and expects 400 to 498.
          if (thread->Call(6000, i + 100 * c, 0) != static_cast<int32_t>(2 * (i + 100 * c)))
            ++wrong;
        }
      });
    }
    for (auto& caller : callers) caller.join();
    EXPECT_EQ(wrong.load(), 0);
    EXPECT_EQ(thread->Call(6001, 1, 0), 2);
    EXPECT_EQ(nested.load(), 42);
    EXPECT_EQ(handler.servedOn.load(), handler.runThreadId.load());
    thread->Release();
  });
  // One start message, 4 * 50 calls, then 6001 and the nested 6002: 203.
  EXPECT_EQ(handler.Messages().size(), 1u + 200 + 2);
}

TEST(KivThread, AutoDeleteReleasesHandlerAndNameWhenRunReturns) {
  CThreadManager manager;
  std::atomic<int> destroyed{0};
  // On the heap, because the auto-deleting thread calls Release on it once Run has returned.
  auto* handler = new RecordingHandler;
  handler->destroyed = &destroyed;
  IThread* thread = manager.CreateThread(handler, "worker", true, 0);
  handler->thread = thread;
  RunBounded([&] {
    thread->Start();
    // Quit makes Run return, so the handler may be gone at any moment from here on.
    thread->PostMessage(strumio::platform::kQuitMessage, 0, 0);
    ASSERT_TRUE(WaitUntil([&] { return destroyed.load() == 1; }));
    // The name is free once the thread unregistered itself.
    RecordingHandler next;
    IThread* again = manager.CreateThread(&next, "worker", false, 0);
    ASSERT_NE(again, nullptr);
    again->Release();
  });
  EXPECT_EQ(destroyed.load(), 1);
}

TEST(KivThread, ReleaseFromInsideItsOwnThreadFreesOnceAfterRunReturns) {
  CThreadManager manager;
  RecordingHandler handler;
  // Auto-delete is on although the handler lives on the stack: a self-release that also released
  // the handler would delete a stack object.
  IThread* thread = manager.CreateThread(&handler, "self", true, 0);
  handler.thread = thread;
  handler.onMessage = [&](uint32_t message) {
    if (message == 7000) thread->Release();
  };
  RunBounded([&] {
    thread->Start();
    // No quit is posted, so the release itself has to end the loop.
    thread->PostMessage(7000, 0, 0);
    // The handler is the test's: a self-release does not release it, but the thread goes.
    ASSERT_TRUE(WaitUntil([&] {
      RecordingHandler probe;
      // CreateThread gives null while the name is taken, which makes it the test for the old
      // thread being gone.
      IThread* again = manager.CreateThread(&probe, "self", false, 0);
      if (!again) return false;
      again->Release();
      return true;
    }));
  });
  EXPECT_EQ(handler.Messages(), (std::vector<uint32_t>{kThreadStartMessage, 7000}));
}

}  // namespace
}  // namespace kiv
