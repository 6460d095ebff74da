#pragma once

#include <utility>

namespace strumio::platform {

// Owns one int handle (a file descriptor, a socket): closed with kClose in the destructor,
// move-only. Negative means none.
template <int (*kClose)(int)>
class UniqueHandle {
 public:
  UniqueHandle() = default;
  explicit UniqueHandle(int handle) : handle_(handle) {}
  UniqueHandle(const UniqueHandle&) = delete;
  UniqueHandle& operator=(const UniqueHandle&) = delete;
  UniqueHandle(UniqueHandle&& other) noexcept : handle_(std::exchange(other.handle_, -1)) {}
  UniqueHandle& operator=(UniqueHandle&& other) noexcept {
    if (this != &other) Reset(std::exchange(other.handle_, -1));
    return *this;
  }
  ~UniqueHandle() { Reset(); }

  int Get() const { return handle_; }
  bool Valid() const { return handle_ >= 0; }
  explicit operator bool() const { return Valid(); }
  int Release() { return std::exchange(handle_, -1); }
  void Reset(int handle = -1) {
    if (handle_ >= 0) kClose(handle_);
    handle_ = handle;
  }

 private:
  int handle_ = -1;
};

}  // namespace strumio::platform
