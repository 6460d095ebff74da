#include "common/thread.h"

#include <semaphore>

#include "platform/system.h"

namespace strumio {

namespace {

struct StartBlock {
  Thread* self;
  std::atomic<uint32_t>* threadId;
  std::binary_semaphore idKnown{0};
};

}  // namespace


void* Thread::Entry(void* argument) {
  auto* block = static_cast<StartBlock*>(argument);
  Thread* self = block->self;
  block->threadId->store(platform::CurrentThreadId());
  block->idKnown.release();  // `block` lives on the starter's stack: not touched after this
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
  StartBlock block{this, &threadId_};
  if (::pthread_create(&handle_, nullptr, &Thread::Entry, &block) != 0) return false;
  // The id is known to the starter when start returns, as it is for a created thread.
  block.idKnown.acquire();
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
