#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/fragment_buffer_pool.h"

namespace strumio {

// Saves a strategy's fragments into the cache off the download's path. A fragment comes
// whole in a buffer (Save) or piece by piece while its bytes still arrive (Append, then
// EndFragment); its buffers are handed over (never copied) and given back to their pool
// as soon as their bytes are hashed and written to the fragment's temporary file, which
// takes the fragment's MD5 name once the last piece is in.
//
// The saver's thread hashes two fragments side by side: their MD5s go through one
// interleaved pass, which takes much less time than two passes, so hashing keeps up with
// a download faster than one MD5 stream. A streamed fragment therefore waits for the next
// one to begin before its thread hashes it alone, unless its pool has no buffer left (the
// downloader would stall) or somebody waits for the saves. Fragments may finish out of
// order; their MD5 texts are kept in the order they were given.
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

  // The next piece (its first count bytes) of the fragment being streamed, which the
  // first piece after an EndFragment begins. Returns at once.
  void Append(FragmentBufferPool::Buffer piece, uint32_t count);
  // The streamed fragment is complete with count bytes: from now on it counts as given.
  // When the pieces held another count, it is listed but not written. A streamed fragment
  // that is never ended is dropped by Finish.
  // Returns the fragment's place in the order given (see SavedMd5).
  size_t EndFragment(uint32_t count);

  // The MD5 text of the fragment given at place sequence, once it is saved: false while
  // it is not (wait false), or after waiting for it (wait true) only when there is no
  // such fragment. The text is empty when the fragment could not be hashed.
  bool SavedMd5(size_t sequence, bool wait, std::string& md5);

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
  struct Piece {
    FragmentBufferPool::Buffer buffer;
    uint32_t count = 0;
  };
  struct Job {
    std::list<Piece> pieces;  // not yet hashed and written, in order
    uint64_t appended = 0;
    uint32_t expected = 0;
    size_t sequence = 0;
    bool ended = false;  // every piece is in; sequence and expected are set
    bool whole = false;  // came whole (Save): nothing more to wait for
    bool inLane = false;
    // Read on the caller's thread: the thread never takes the download lock, so an owner
    // that holds it may wait for it.
    std::string directory;
    std::string md5;  // given by the caller (whole fragments only), or empty
  };
  struct Lane;
  struct Run;

  // Under lock_: starts the thread; false when it cannot.
  bool StartWorker();
  void Work();
  // Under lock_ (released while hashing and writing): saves what can be saved. The
  // thread waits for work until it finishes; a caller saving in place (mayWait false)
  // returns once nothing is left that it can do now.
  void Pump(std::unique_lock<std::mutex>& guard, bool mayWait);
  // Under lock_: saves in place when no thread does, or wakes the thread.
  void Kick(std::unique_lock<std::mutex>& guard);
  // Under lock_: waits until done() holds, saving in place when no thread does.
  void WaitUntil(std::unique_lock<std::mutex>& guard, const std::function<bool()>& done);
  // Under lock_ (released while writing): writes a whole fragment whose MD5 text was
  // given, unhashed; false when there is none.
  bool SaveNamed(std::unique_lock<std::mutex>& guard);
  // Under lock_: whether a lane with a job and no partner hashes it alone now.
  bool Hurry(const Job& job, bool mayWait) const;
  // Under lock_: records a finished job's MD5 text and gives its buffers back.
  void Complete(Job& job, std::string md5);
  void Drop(Job& job);
  Job& NewJob(std::string directory);
  // Under lock_: the streamed fragment, begun when there is none.
  Job& OpenJob(std::unique_lock<std::mutex>& guard);

  const uint32_t id_;
  const ThreadStarter starter_;
  std::mutex lock_;
  std::condition_variable changed_;
  std::list<Job> jobs_;
  Job* open_ = nullptr;  // the streamed fragment that pieces go to
  std::unique_ptr<Lane[]> lanes_;
  size_t given_ = 0;
  bool running_ = false;  // the thread saves
  bool pumping_ = false;  // some thread is in Pump
  // No fragments come any more: the thread ends once every job is done.
  bool finishing_ = false;
  // The thread could not be started; no further attempts.
  bool cannotStart_ = false;
  size_t waiters_ = 0;  // in WaitSaved
  std::vector<std::string> md5s_;
  std::vector<bool> saved_;  // per place in md5s_
  size_t completed_ = 0;  // fragments saved (or failed) so far
  std::shared_ptr<FragmentBufferPool> copies_;  // made at the first copying Save
  std::thread worker_;
};

}  // namespace strumio
