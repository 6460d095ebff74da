#pragma once

#include <chrono>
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
#include "common/md5.h"
#include "common/md5_multi.h"
#include "strategy/fragment_cache.h"

namespace strumio {

// Saves a strategy's fragments into the cache off the download's path. A fragment comes
// whole in a buffer (Save) or piece by piece while its bytes still arrive (Append, then
// EndFragment); its buffers are handed over (never copied), their bytes written to the
// fragment's temporary file as they come, and the buffers given back to their pool right
// after. Once a fragment is complete its bytes are read back from that file (from the page
// cache, where they were just written) and hashed, up to kLanes fragments side by side in
// one multi-lane MD5 pass that costs little more than one; the file then takes the
// fragment's MD5 name. So only a few pieces are ever held, however many fragments wait
// for their hash.
//
// A complete fragment waits for others to fill the lanes, at most kGather, and not at all
// once somebody waits for the saves or no fragment comes any more. Fragments may finish
// out of order; their MD5 texts are kept in the order they were given.
class FragmentSaver {
 public:
  // Fragments the thread hashes side by side.
  static constexpr int kLanes = Md5Multi::kLanes;
  // How long a complete fragment waits for others to hash beside it.
  static constexpr std::chrono::milliseconds kGather{100};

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

  // Told of each fragment once its file has its final name (or was there already): its
  // place in the order given, MD5 text and byte count; on whichever thread saved it and
  // under the saver's lock, so it must not call back into the saver. Set before the
  // first fragment.
  using SavedCallback =
      std::function<void(size_t sequence, const std::string& md5, uint32_t count)>;
  void OnSaved(SavedCallback callback) { onSaved_ = std::move(callback); }

 private:
  struct Piece {
    FragmentBufferPool::Buffer buffer;
    uint32_t count = 0;
  };
  struct Job {
    std::list<Piece> pieces;  // not yet written, in order
    uint64_t appended = 0;
    uint64_t taken = 0;  // bytes of the pieces written (or hashed) so far
    uint32_t expected = 0;
    size_t sequence = 0;
    bool ended = false;   // every piece is in; sequence and expected are set
    bool whole = false;   // came whole (Save): nothing more to wait for
    bool busy = false;    // the thread writes its pieces, outside lock_
    bool opened = false;  // its temporary file was opened, or could not be
    bool inLane = false;  // being hashed (or, named, written)
    bool lost = false;    // its bytes cannot be hashed any more
    bool inCache = false;  // its file has its final name
    // Read on the caller's thread: the thread never takes the download lock, so an owner
    // that holds it may wait for it.
    std::string directory;
    std::string md5;  // given by the caller (whole fragments only), or empty
    FragmentCache cache{""};
    FragmentCache::Writer writer;  // refers to cache
    // Hashes the bytes as they are taken when they cannot be read back: the file could not
    // be opened, or a write failed.
    std::unique_ptr<Md5> stream;
  };
  struct Batch;

  // Under lock_: starts the thread; false when it cannot.
  bool StartWorker();
  void Work();
  // Under lock_ (released while writing and hashing): saves what can be saved. The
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
  // Under lock_ (released while writing): writes the pieces that wait, of the first
  // fragment that has some; false when there are none.
  bool WritePieces(std::unique_lock<std::mutex>& guard);
  // Outside lock_: the pieces of job that were taken from it, appended to its file.
  void Write(Job& job, std::list<Piece>& pieces);
  // Under lock_ (released while hashing): puts complete fragments into free lanes and,
  // when the lanes are full or time is up, hashes the next step of every lane, naming
  // the fragments that end. false when there was nothing to do now.
  bool Hash(std::unique_lock<std::mutex>& guard, bool mayWait);
  // Under lock_ (released while naming): finishes a complete fragment that was hashed as
  // its bytes came; false when there is none.
  bool FinishStreamed(std::unique_lock<std::mutex>& guard);
  // Outside lock_: gives the fragment's file its name, or removes it.
  void Name(Job& job, const std::string& md5);
  // Under lock_: records a finished job's MD5 text.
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
  std::unique_ptr<Batch> batch_;
  size_t given_ = 0;
  bool running_ = false;  // the thread saves
  bool pumping_ = false;  // some thread is in Pump
  // No fragments come any more: the thread ends once every job is done.
  bool finishing_ = false;
  // The thread could not be started; no further attempts.
  bool cannotStart_ = false;
  size_t waiters_ = 0;  // in WaitSaved
  std::vector<std::string> md5s_;
  std::vector<bool> saved_;                     // per place in md5s_
  size_t completed_ = 0;                        // fragments saved (or failed) so far
  std::shared_ptr<FragmentBufferPool> copies_;  // made at the first copying Save
  std::thread worker_;
  SavedCallback onSaved_;
};

}  // namespace strumio
