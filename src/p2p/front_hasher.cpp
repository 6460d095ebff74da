/*
 * Hashes a growing buffer on a worker thread started at the first large enough step. The owner's
 * Extend posts a target, Work hashes from done_ up to it with the lock released, and Finish adds
 * the tail on the caller's thread. While done_ is below target_ the MD5 state belongs to the
 * worker, so Finish and Reset first wait until the two are equal.
 */
#include "p2p/front_hasher.h"

#include <algorithm>

#include "platform/system.h"

namespace strumio {

FrontHasher::~FrontHasher() {
  {
    std::lock_guard guard(lock_);
    stop_ = true;
  }
  changed_.notify_all();
  if (worker_.joinable()) worker_.join();
}

void FrontHasher::Extend(uint32_t front) {
  front -= front % Md5Lane::kBlock;
  if (front <= given_) return;
  given_ = front;
  // Front 70000 rounds down to 69952 and is posted; a later 100000 gives 99968, just 30016
  // further, and waits for more bytes or Finish.
  if (given_ - posted_ < kStep) return;
  posted_ = given_;
  {
    std::lock_guard guard(lock_);
    target_ = posted_;
  }
  if (!worker_.joinable()) {
    try {
      worker_ = std::thread([this] { Work(); });
    } catch (...) {
      // Without a thread everything is hashed at the end.
      std::lock_guard guard(lock_);
      // With target equal to done, WaitIdle cannot block on a thread that does not exist.
      target_ = done_;
      posted_ = done_;
      return;
    }
  }
  changed_.notify_one();
}

void FrontHasher::Work() {
  try {
    platform::SetCurrentThreadName("Hash");
  } catch (...) {
    // Nameless, the thread hashes just the same.
  }
  std::unique_lock guard(lock_);
  for (;;) {
    changed_.wait(guard, [this] { return stop_ || done_ < target_; });
    if (stop_) return;
    const uint32_t from = done_, to = target_;
    const uint8_t* const buffer = buffer_;
    guard.unlock();
    md5_.Blocks(buffer + from, (to - from) / Md5Lane::kBlock);
    guard.lock();
    done_ = to;
    changed_.notify_all();
  }
}

void FrontHasher::WaitIdle(std::unique_lock<std::mutex>& guard) {
  changed_.wait(guard, [this] { return done_ == target_; });
}

Md5Digest FrontHasher::Finish(uint32_t length) {
  std::unique_lock guard(lock_);
  WaitIdle(guard);
  const uint32_t done = std::min(done_, length);
  guard.unlock();
  // Finishing a copy leaves md5_ at a block boundary, ready for further blocks.
  Md5Lane md5 = md5_;
  return md5.Finish(buffer_ + done, length - done);
}

void FrontHasher::Reset() {
  Reset(buffer_);
}

void FrontHasher::Reset(const uint8_t* buffer) {
  std::unique_lock guard(lock_);
  WaitIdle(guard);
  buffer_ = buffer;
  md5_ = Md5Lane();
  done_ = target_ = 0;
  given_ = posted_ = 0;
}

}  // namespace strumio
