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
// hashed and written, while the downloader goes on in another buffer. The saver's thread
// works on two fragments side by side when the next one comes before the last is done:
// their MD5s go through one interleaved pass, which takes much less time than two passes,
// so hashing keeps up with a download faster than one MD5 stream. Fragments may finish out
// of order; their MD5 texts are kept in the order given.
class FragmentSaver {
 public:
  // Fragments the thread hashes side by side.
  static constexpr int kLanes = 2;

  // Starts the saver's thread on a body; throws std::system_error when it cannot.
  using ThreadStarter = std::thread (*)(std::function<void()> body);
  static std::thread StartThread(std::function<void()> body);

  // starter: how the thread is started; tests give one that fails.
  explicit FragmentSaver(uint32_t id, ThreadStarter starter = &StartThread);
  ~FragmentSaver();  // Finish()
  FragmentSaver(const FragmentSaver&) = delete;
  FragmentSaver& operator=(const FragmentSaver&) = delete;

  // Takes the fragment (the first count bytes of buffer) and returns at once. Without a
  // thread (it could not be started, or it is gone) the fragment is saved here and now.
  // md5: the MD5 text of those bytes when the caller has computed it (a peer fragment
  // that passed its check); the fragment is then written under it without a second hash.
  void Save(FragmentBufferPool::Buffer buffer, uint32_t count, std::string md5 = {});
  // The same for bytes the caller keeps: they are copied into one of the saver's own
  // buffers first (waiting while both are out, which bounds the memory it holds).
  void Save(const char* bytes, uint32_t count, std::string md5 = {});

  // Returns once every fragment given so far is on disk (or failed to be written); a
  // reader of the cache then finds them.
  void WaitSaved();
  // Returns once no fragment that may be md5 is still on its way: fragments given with
  // another MD5 text do not hold it up, those given without one do.
  void WaitSaved(const std::string& md5);

  // Waits until every fragment given is saved: their MD5 texts in the order given (also
  // of those that could not be written).
  std::vector<std::string> Finish();

 private:
  struct Job {
    size_t sequence = 0;
    FragmentBufferPool::Buffer buffer;
    uint32_t count = 0;
    // Read on the caller's thread: the thread never takes the download lock, so an owner
    // that holds it may wait for it.
    std::string directory;
    std::string md5;  // given by the caller, or empty
  };
  struct Lane;

  // Under lock_: starts the thread; false when it cannot.
  bool StartWorker();
  void Work();
  // Saves the job at once and records its MD5 text; the buffer goes back to its pool.
  void SaveJob(Job& job);
  // Records a finished job's MD5 text and gives its buffer back.
  void Complete(Job& job, std::string md5);
  // Under lock_: the job is done, in the counts of what is on its way.
  void Settle(const Job& job);
  // Under lock_ (released while saving): saves what is queued on the calling thread.
  void DrainInPlace(std::unique_lock<std::mutex>& guard);

  const uint32_t id_;
  const ThreadStarter starter_;
  std::mutex lock_;
  std::condition_variable changed_;
  std::deque<Job> queue_;
  size_t given_ = 0;
  bool running_ = false;
  // No fragments come any more: the thread ends once the queue is empty.
  bool finishing_ = false;
  // The thread could not be started; no further attempts.
  bool cannotStart_ = false;
  std::vector<std::string> md5s_;
  size_t completed_ = 0;  // fragments saved (or failed) so far
  // Fragments on their way: how many came without an MD5 text, and the texts given.
  size_t unnamedPending_ = 0;
  std::vector<std::string> namedPending_;
  std::shared_ptr<FragmentBufferPool> copies_;  // made at the first copying Save
  std::thread worker_;
};

}  // namespace strumio
