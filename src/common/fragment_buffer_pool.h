#pragma once

#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <vector>

namespace strumio {

// A fixed number of fragment buffers that a downloader fills and hands on: whoever takes
// a buffer at a hand-over keeps it until it is done with the fragment (saving it), while
// the downloader goes on in another one. Take waits while every buffer is out, so a
// request's memory stays bounded by the count however far saving falls behind. A buffer's
// memory is allocated when it is first taken, page-aligned (a file opened for direct I/O
// can be written straight from it), and kept for the pool's life.
class FragmentBufferPool : public std::enable_shared_from_this<FragmentBufferPool> {
 public:
  static constexpr std::size_t kAlignment = 4096;

  // Owns one buffer of the pool and gives it back when destroyed; the pool lives while
  // any of its buffers is out, so a buffer may outlive the downloader that filled it.
  class Buffer {
   public:
    Buffer() = default;
    Buffer(Buffer&& other) noexcept;
    Buffer& operator=(Buffer&& other) noexcept;
    ~Buffer();  // Release()

    char* data() const { return bytes_; }
    std::size_t size() const;
    explicit operator bool() const { return bytes_ != nullptr; }
    // The pool it goes back to; null for an empty handle.
    const FragmentBufferPool* pool() const { return pool_.get(); }
    // Gives the buffer back now; the handle is empty afterwards.
    void Release();

   private:
    friend class FragmentBufferPool;
    Buffer(std::shared_ptr<FragmentBufferPool> pool, char* bytes)
        : pool_(std::move(pool)), bytes_(bytes) {}
    std::shared_ptr<FragmentBufferPool> pool_;
    char* bytes_ = nullptr;
  };

  static std::shared_ptr<FragmentBufferPool> Create(std::size_t count, std::size_t size);
  ~FragmentBufferPool();
  FragmentBufferPool(const FragmentBufferPool&) = delete;
  FragmentBufferPool& operator=(const FragmentBufferPool&) = delete;

  // A free buffer, waiting until one comes back when all are out. Throws std::bad_alloc
  // when a buffer's memory cannot be had.
  Buffer Take();

  std::size_t BufferSize() const { return size_; }
  std::size_t Count() const { return count_; }
  // Buffers whose memory was allocated so far (never more than Count()).
  std::size_t Allocated() const;
  // Buffers that Take would hand out without waiting.
  std::size_t Available() const;

 private:
  FragmentBufferPool(std::size_t count, std::size_t size) : count_(count), size_(size) {}
  void GiveBack(char* bytes);

  const std::size_t count_;
  const std::size_t size_;
  mutable std::mutex lock_;
  std::condition_variable returned_;
  std::vector<char*> free_;
  std::vector<char*> all_;
};

}  // namespace strumio
