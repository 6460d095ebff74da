#include "common/thread.h"

#include <condition_variable>
#include <memory>
#include <mutex>

#include "platform/system.h"

namespace strumio {

namespace {

// A mutex and a condition variable rather than a semaphore: mingw's libstdc++
// semaphores were seen to miss the wake-up, leaving the starter blocked for ever.
struct StartBlock {
  Thread* self = nullptr;
  std::atomic<uint32_t>* threadId = nullptr;
  std::mutex mutex;
  std::condition_variable changed;
  bool idKnown = false;
};

}  // namespace

void* Thread::Entry(void* argument) {
  // Shared with the starter, which may return from start (and drop its share) as soon as
  // the flag is set, while this thread still leaves the mutex.
  std::shared_ptr<StartBlock> block(std::move(*static_cast<std::shared_ptr<StartBlock>*>(argument)));
  delete static_cast<std::shared_ptr<StartBlock>*>(argument);
  Thread* self = block->self;
  block->threadId->store(platform::CurrentThreadId());
  {
    std::lock_guard lock(block->mutex);
    block->idKnown = true;
  }
  block->changed.notify_one();
  block.reset();
  int32_t result = 0;
  try {
    result = self->run();
  } catch (...) {
    result = -1;
  }
  self->finished_.store(true);
  return reinterpret_cast<void*>(static_cast<intptr_t>(result));
}

bool Thread::start() {
  if (started_) return true;
  auto block = std::make_shared<StartBlock>();
  block->self = this;
  block->threadId = &threadId_;
  auto* argument = new std::shared_ptr<StartBlock>(block);
  if (::pthread_create(&handle_, nullptr, &Thread::Entry, argument) != 0) {
    delete argument;
    return false;
  }
  // The id is known to the starter when start returns, as it is for a created thread.
  std::unique_lock lock(block->mutex);
  block->changed.wait(lock, [&] { return block->idKnown; });
  started_ = true;
  return true;
}

int32_t Thread::join() {
  if (!started_ || joined_) return exitCode_;
  void* result = nullptr;
  ::pthread_join(handle_, &result);
  joined_ = true;
  exitCode_ = static_cast<int32_t>(reinterpret_cast<intptr_t>(result));
  return exitCode_;
}

Thread::~Thread() { join(); }

}  // namespace strumio
