#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace strumio {

// Saves a strategy's fragments into the cache on a thread of its own, one at a time and
// in order, so hashing and writing a fragment overlaps with the download of the next one
// instead of holding the downloader up. Each fragment is copied once into the saver's own
// buffer while the downloader waits; the copy costs a small part of the hash and the write
// it takes off the download's path.
class FragmentSaver {
 public:
  // Starts the saver's thread on a body; throws std::system_error when it cannot.
  using ThreadStarter = std::thread (*)(std::function<void()> body);
  static std::thread StartThread(std::function<void()> body);

  // starter: how the thread is started; tests give one that fails.
  explicit FragmentSaver(uint32_t id, ThreadStarter starter = &StartThread);
  ~FragmentSaver();  // Finish()
  FragmentSaver(const FragmentSaver&) = delete;
  FragmentSaver& operator=(const FragmentSaver&) = delete;

  // Takes a copy of the fragment once the previous one is saved, and returns. Without a
  // thread (it could not be started, or it is gone) the fragment is saved here and now.
  void Save(const char* bytes, uint32_t count);

  // Returns once every fragment given so far is on disk (or failed to be written); a
  // reader of the cache then finds them.
  void WaitSaved();

  // Waits until every fragment given is saved: their MD5 texts in the order given (also
  // of those that could not be written).
  std::vector<std::string> Finish();

 private:
  // Under lock_: starts the thread and its buffer, or falls back to saving in place.
  void StartWorker();
  void Work();

  const uint32_t id_;
  const ThreadStarter starter_;
  std::unique_ptr<char[]> buffer_;
  std::mutex lock_;
  std::condition_variable changed_;
  uint32_t pendingCount_ = 0;
  // Read on the caller's thread: the worker never takes the download lock, so an owner
  // that holds it may wait for the worker.
  std::string pendingDirectory_;
  bool pending_ = false;
  // No thread takes fragments any more (finished, failed or never started): Save saves
  // in place.
  bool inPlace_ = false;
  std::vector<std::string> md5s_;
  std::thread worker_;
};

}  // namespace strumio
