#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>

#include "common/md5.h"

namespace strumio {

// The MD5 of a buffer whose front grows while it is filled, hashed on a thread of its own
// as the front grows: the thread that fills the buffer does not spend its time on the
// hash, and little is left to hash once the buffer is whole. The owner promises that the
// bytes before a front it gave are not written again until the next Reset.
class FrontHasher {
 public:
  // Fronts are handed to the thread in steps of at least this many bytes, so that waking it
  // costs little beside the hashing.
  static constexpr uint32_t kStep = 65536;

  explicit FrontHasher(const uint8_t* buffer) : buffer_(buffer) {}
  ~FrontHasher();
  FrontHasher(const FrontHasher&) = delete;
  FrontHasher& operator=(const FrontHasher&) = delete;

  // Bytes [0, front) are final. Returns at once.
  void Extend(uint32_t front);
  // The front given so far, whether or not the thread has hashed it yet.
  uint32_t Front() const { return given_; }
  // The digest of bytes [0, length): waits for the thread, hashes the rest here.
  Md5Digest Finish(uint32_t length);
  // Forgets everything hashed; the bytes may be written again afterwards.
  void Reset();
  // The same, hashing another buffer from now on.
  void Reset(const uint8_t* buffer);

 private:
  void Work();
  // Waits until the thread has hashed everything it was given.
  void WaitIdle(std::unique_lock<std::mutex>& guard);

  const uint8_t* buffer_;  // changed by the owner under lock_ while the thread is idle
  uint32_t given_ = 0;   // owner's side: the front given, in whole MD5 blocks
  uint32_t posted_ = 0;  // owner's side: the front handed to the thread
  std::mutex lock_;
  std::condition_variable changed_;
  uint32_t target_ = 0;  // under lock_: what the thread is to hash up to
  uint32_t done_ = 0;    // under lock_: what it has hashed
  bool stop_ = false;
  Md5Lane md5_;  // the thread's while done_ < target_, the owner's otherwise
  std::thread worker_;
};

}  // namespace strumio
