/*
 * Lends out buffers through move-only handles: Take reuses a returned buffer, allocates one while
 * fewer than the count exist, or waits; releasing a handle puts its buffer back and wakes one
 * waiter. The lock covers both lists, all_ for what must be freed and free_ for what is at hand.
 */
#include "common/fragment_buffer_pool.h"

#include <new>
#include <utility>

namespace strumio {

FragmentBufferPool::Buffer::Buffer(Buffer&& other) noexcept
    : pool_(std::move(other.pool_)), bytes_(std::exchange(other.bytes_, nullptr)) {}

FragmentBufferPool::Buffer& FragmentBufferPool::Buffer::operator=(Buffer&& other) noexcept {
  if (this != &other) {
    Release();
    pool_ = std::move(other.pool_);
    bytes_ = std::exchange(other.bytes_, nullptr);
  }
  return *this;
}

FragmentBufferPool::Buffer::~Buffer() {
  Release();
}

std::size_t FragmentBufferPool::Buffer::size() const {
  return pool_ ? pool_->BufferSize() : 0;
}

void FragmentBufferPool::Buffer::Release() {
  // The buffer goes back before the pointer is dropped: this handle may be the last owner, and the
  // pool frees all its memory when it goes.
  if (bytes_ != nullptr) pool_->GiveBack(std::exchange(bytes_, nullptr));
  pool_.reset();
}

std::shared_ptr<FragmentBufferPool> FragmentBufferPool::Create(std::size_t count,
                                                               std::size_t size) {
  return std::shared_ptr<FragmentBufferPool>(new FragmentBufferPool(count, size));
}

FragmentBufferPool::~FragmentBufferPool() {
  // Every buffer is back: each one out holds the pool alive.
  for (char* bytes : all_) ::operator delete[](bytes, std::align_val_t{kAlignment});
}

FragmentBufferPool::Buffer FragmentBufferPool::Take() {
  std::unique_lock guard(lock_);
  returned_.wait(guard, [this] { return !free_.empty() || all_.size() < count_; });
  char* bytes = nullptr;
  if (!free_.empty()) {
    bytes = free_.back();
    free_.pop_back();
  } else {
    // Room comes first, so that a failing push_back below cannot lose the new memory.
    all_.reserve(count_);
    free_.reserve(count_);
    bytes = static_cast<char*>(::operator new[](size_, std::align_val_t{kAlignment}));
    all_.push_back(bytes);
  }
  return Buffer(shared_from_this(), bytes);
}

std::size_t FragmentBufferPool::Allocated() const {
  std::lock_guard guard(lock_);
  return all_.size();
}

std::size_t FragmentBufferPool::Available() const {
  std::lock_guard guard(lock_);
  // Buffers not yet allocated count too: with a count of 4, 3 allocated and 1 free, 2 can be
  // taken.
  return free_.size() + (count_ - all_.size());
}

void FragmentBufferPool::GiveBack(char* bytes) {
  {
    std::lock_guard guard(lock_);
    free_.push_back(bytes);  // room reserved when the buffer was made: cannot throw
  }
  returned_.notify_one();
}

}  // namespace strumio
