#pragma once

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <thread>

#include "framework/event_waiter.h"
#include "framework/ithread_handler.h"
#include "platform/event.h"
#include "platform/message_queue.h"
#include "platform/system.h"
#include "platform/wait.h"

namespace kiv::test {

// Runs fn on a new thread and gives up on the whole test binary when it has not returned
// within ms, so a hang in the code under test cannot stall the suite.
inline void RunBounded(const std::function<void()>& fn, int ms = 10000) {
  auto done = strumio::platform::Event::Create(true, false);
  std::thread worker([&] {
    fn();
    done.Set();
  });
  if (strumio::platform::WaitForOne(done, ms) != 0) {
    std::fprintf(stderr, "bounded run did not end within %d ms\n", ms);
    std::abort();
  }
  worker.join();
}

// Waits (bounded) until condition holds; false on time-out.
inline bool WaitUntil(const std::function<bool()>& condition, int ms = 5000) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (!condition()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

// A thread running a CEventWaiter's Loop, driven by the test through closures that run on
// that thread between events.
class LoopThread : public IThreadHandler {
 public:
  static constexpr uint32_t kRunMessage = 5000;
  static constexpr uint32_t kEndMessage = 5001;

  LoopThread() {
    auto ready = strumio::platform::Event::Create(true, false);
    thread_ = std::thread([this, &ready] {
      threadId_ = strumio::platform::CurrentThreadId();
      strumio::platform::MessageQueue::ForCurrentThread();
      waiter = new CEventWaiter;
      waiter->SetMessageHandler(this);
      ready.Set();
      waiter->Loop();
      // The loop ends only with no events and no message handler; the waiter may have
      // been released inside it already.
      if (!waiterReleased) waiter->Release();
      ended.Set();
    });
    strumio::platform::WaitForOne(ready, strumio::platform::kInfinite);
  }
  ~LoopThread() override {
    End();
    if (strumio::platform::WaitForOne(ended, 10000) != 0) {
      std::fprintf(stderr, "event loop did not end\n");
      std::abort();
    }
    thread_.join();
  }

  // Runs fn on the loop thread and waits for it (bounded).
  void Run(const std::function<void()>& fn) {
    auto done = strumio::platform::Event::Create(true, false);
    Job job{fn, done};
    strumio::platform::PostThreadMessage(threadId_, kRunMessage, 0,
                                         reinterpret_cast<intptr_t>(&job));
    if (strumio::platform::WaitForOne(done, 10000) != 0) {
      std::fprintf(stderr, "loop thread did not run the job\n");
      std::abort();
    }
  }
  // Asks the loop to end once its events are gone.
  void End() {
    if (!endPosted_.exchange(true))
      strumio::platform::PostThreadMessage(threadId_, kEndMessage, 0, 0);
  }
  uint32_t ThreadId() const { return threadId_; }

  void Release() override {}
  int32_t Run() override { return 0; }
  int32_t OnMessage(uint32_t message, uintptr_t, intptr_t lParam) override {
    if (message == kRunMessage) {
      auto* job = reinterpret_cast<Job*>(lParam);
      job->fn();
      job->done.Set();
    } else if (message == kEndMessage && !waiterReleased) {
      waiter->SetMessageHandler(nullptr);
    }
    return 0;
  }

  CEventWaiter* waiter = nullptr;
  bool waiterReleased = false;  // set by a test that released the waiter inside the loop
  strumio::platform::Event ended = strumio::platform::Event::Create(true, false);

 private:
  struct Job {
    const std::function<void()>& fn;
    strumio::platform::Event done;
  };
  std::thread thread_;
  std::atomic<uint32_t> threadId_{0};
  std::atomic<bool> endPosted_{false};
};

}  // namespace kiv::test
