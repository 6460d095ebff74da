// Messages per second through PostMessage into an event waiter's loop thread, with and
// without a registered event beside the queue.
#include <benchmark/benchmark.h>

#include <atomic>
#include <thread>

#include "framework/event_waiter.h"
#include "framework/ievent_handler.h"
#include "framework/ithread_handler.h"
#include "framework/kiv_thread.h"
#include "framework/thread_manager.h"
#include "platform/event.h"

namespace {

constexpr uint32_t kCount = 5000;
constexpr uint32_t kLeave = 5001;

// The loop thread's body: an event waiter that counts messages until told to leave.
class Counter : public kiv::IThreadHandler, public kiv::IEventHandler {
 public:
  explicit Counter(bool withEvent) : withEvent_(withEvent) {}
  void Release() override {}
  int32_t Run() override {
    auto* waiter = new kiv::CEventWaiter;
    waiter_ = waiter;
    waiter->SetMessageHandler(this);
    if (withEvent_) waiter->AddEvent(&idle_, this);
    waiter->Loop();
    waiter->Release();
    return 0;
  }
  int32_t OnMessage(uint32_t message, uintptr_t, intptr_t) override {
    if (message == kCount) {
      received.fetch_add(1, std::memory_order_relaxed);
    } else if (message == kLeave) {
      waiter_->RemoveEvent(static_cast<kiv::IEventHandler*>(this));
      waiter_->SetMessageHandler(nullptr);
    }
    return 0;
  }
  void OnEvent() override {}
  std::atomic<uint64_t> received{0};

 private:
  bool withEvent_;
  kiv::CEventWaiter* waiter_ = nullptr;
  strumio::platform::Event idle_ = strumio::platform::Event::Create(true, false);
};

void PostToEventWaiter(benchmark::State& state) {
  kiv::CThreadManager manager;
  Counter counter(state.range(0) != 0);
  kiv::IThread* thread =
      manager.CreateThread(static_cast<kiv::IThreadHandler*>(&counter), "bench", false, 0);
  thread->Start();
  // Each iteration posts a batch and waits until the loop has served all of it.
  constexpr uint64_t kBatch = 1000;
  uint64_t posted = 0;
  for (auto _ : state) {
    for (uint64_t i = 0; i < kBatch; ++i) thread->PostMessage(kCount, 0, 0);
    posted += kBatch;
    while (counter.received.load() < posted) std::this_thread::yield();
  }
  state.SetItemsProcessed(static_cast<int64_t>(posted));
  thread->PostMessage(kLeave, 0, 0);
  thread->Release();
}

BENCHMARK(PostToEventWaiter)->Arg(0)->Arg(1)->ArgName("withEvent")->MinTime(0.5)->UseRealTime();

}  // namespace
