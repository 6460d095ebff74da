#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/fragment_buffer_pool.h"

namespace strumio {

// Saves a strategy's fragments into the cache off the download's path: each fragment's
// buffer is handed over (never copied) and given back to its pool once the fragment is
// hashed and written, while the downloader goes on in another buffer. One thread saves;
// a second one starts when a fragment comes while the first is still busy, so that the
// hash of one fragment no longer bounds the download. Fragments may finish out of order;
// their MD5 texts are kept in the order given.
class FragmentSaver {
 public:
  static constexpr int kMaxThreads = 2;

  // Starts a saver thread on a body; throws std::system_error when it cannot.
  using ThreadStarter = std::thread (*)(std::function<void()> body);
  static std::thread StartThread(std::function<void()> body);

  // starter: how the threads are started; tests give one that fails.
  explicit FragmentSaver(uint32_t id, ThreadStarter starter = &StartThread);
  ~FragmentSaver();  // Finish()
  FragmentSaver(const FragmentSaver&) = delete;
  FragmentSaver& operator=(const FragmentSaver&) = delete;

  // Takes the fragment (the first count bytes of buffer) and returns at once. Without a
  // thread (none could be started, or they are gone) the fragment is saved here and now.
  void Save(FragmentBufferPool::Buffer buffer, uint32_t count);

  // Waits until every fragment given is saved: their MD5 texts in the order given (also
  // of those that could not be written).
  std::vector<std::string> Finish();

 private:
  struct Job {
    size_t sequence = 0;
    FragmentBufferPool::Buffer buffer;
    uint32_t count = 0;
    // Read on the caller's thread: the threads never take the download lock, so an owner
    // that holds it may wait for them.
    std::string directory;
  };

  // Under lock_: starts one more thread; false when it cannot.
  bool StartWorker();
  void Work();
  // Saves the job and records its MD5 text; the buffer goes back to its pool.
  void SaveJob(Job& job);
  // Under lock_ (released while saving): saves what is queued on the calling thread.
  void DrainInPlace(std::unique_lock<std::mutex>& guard);

  const uint32_t id_;
  const ThreadStarter starter_;
  std::mutex lock_;
  std::condition_variable changed_;
  std::deque<Job> queue_;
  size_t given_ = 0;
  int busy_ = 0;
  int running_ = 0;
  // No fragments come any more: the threads end once the queue is empty.
  bool finishing_ = false;
  // A thread could not be started; no further attempts.
  bool cannotStart_ = false;
  std::vector<std::string> md5s_;
  std::vector<std::thread> workers_;
};

}  // namespace strumio
