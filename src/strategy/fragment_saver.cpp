#include "strategy/fragment_saver.h"

#include <algorithm>
#include <cstring>
#include <exception>

#include "common/log_channels.h"
#include "common/md5.h"
#include "common/video_context.h"
#include "platform/system.h"
#include "strategy/fragment_cache.h"

namespace strumio {

namespace {
using Clock = std::chrono::steady_clock;
constexpr size_t kBlock = Md5Multi::kBlock;
// Bytes read back and hashed per lane at a time: the lanes' buffers stay in the core's
// cache, and pieces that arrive meanwhile wait little for their write.
constexpr size_t kStep = FragmentCache::kPiece;
}  // namespace

// The fragments being hashed, one per lane, each read back from its file a step at a time.
struct FragmentSaver::Batch {
  Md5Multi md5;
  Job* jobs[kLanes] = {};
  uint64_t hashed[kLanes] = {};
  Clock::time_point joined[kLanes];
  std::unique_ptr<char[]> buffers;  // kStep bytes a lane, made at the first step

  int Used() const {
    int used = 0;
    for (Job* job : jobs) used += job != nullptr;
    return used;
  }
  // When the lane that waits longest has waited kGather; only while a lane is used.
  Clock::time_point Due() const {
    Clock::time_point due = Clock::time_point::max();
    for (int i = 0; i < kLanes; ++i)
      if (jobs[i] != nullptr) due = std::min(due, joined[i] + kGather);
    return due;
  }
};

std::thread FragmentSaver::StartThread(std::function<void()> body) {
  return std::thread(std::move(body));
}

FragmentSaver::FragmentSaver(uint32_t id, ThreadStarter starter)
    : id_(id), starter_(starter), batch_(std::make_unique<Batch>()) {}

FragmentSaver::~FragmentSaver() {
  Finish();
}

FragmentSaver::Job& FragmentSaver::NewJob(std::string directory) {
  Job& job = jobs_.emplace_back();
  job.directory = std::move(directory);
  return job;
}

void FragmentSaver::Save(FragmentBufferPool::Buffer buffer, uint32_t count, std::string md5) {
  count = static_cast<uint32_t>(std::min<size_t>(count, buffer.size()));
  std::string directory = CacheDirectory();
  std::unique_lock guard(lock_);
  Job& job = NewJob(std::move(directory));
  job.md5 = std::move(md5);
  job.pieces.push_back(Piece{std::move(buffer), count});
  job.appended = job.expected = count;
  job.whole = job.ended = true;
  job.sequence = given_++;
  md5s_.resize(given_);
  saved_.resize(given_);
  Kick(guard);
}

void FragmentSaver::Save(const char* bytes, uint32_t count, std::string md5) {
  {
    std::lock_guard guard(lock_);
    if (!copies_) copies_ = FragmentBufferPool::Create(2, FragmentCache::kFragmentSize);
  }
  FragmentBufferPool::Buffer buffer = copies_->Take();
  count = static_cast<uint32_t>(std::min<size_t>(count, buffer.size()));
  std::memcpy(buffer.data(), bytes, count);
  Save(std::move(buffer), count, std::move(md5));
}

void FragmentSaver::Append(FragmentBufferPool::Buffer piece, uint32_t count) {
  count = static_cast<uint32_t>(std::min<size_t>(count, piece.size()));
  std::unique_lock guard(lock_);
  Job& job = OpenJob(guard);
  job.pieces.push_back(Piece{std::move(piece), count});
  job.appended += count;
  Kick(guard);
}

size_t FragmentSaver::EndFragment(uint32_t count) {
  std::unique_lock guard(lock_);
  Job& job = OpenJob(guard);
  open_ = nullptr;
  job.expected = count;
  job.ended = true;
  const size_t sequence = job.sequence = given_++;
  md5s_.resize(given_);
  saved_.resize(given_);
  Kick(guard);
  return sequence;
}

bool FragmentSaver::SavedMd5(size_t sequence, bool wait, std::string& md5) {
  if (wait) WaitSaved();
  std::lock_guard guard(lock_);
  if (sequence >= saved_.size() || !saved_[sequence]) return false;
  md5 = md5s_[sequence];
  return true;
}

FragmentSaver::Job& FragmentSaver::OpenJob(std::unique_lock<std::mutex>& guard) {
  std::string directory;
  bool read = false;
  while (open_ == nullptr && !read) {
    // Never under lock_: whoever holds the download lock may wait for the saves.
    guard.unlock();
    directory = CacheDirectory();
    read = true;
    guard.lock();
  }
  if (open_ == nullptr) open_ = &NewJob(std::move(directory));
  return *open_;
}

void FragmentSaver::Kick(std::unique_lock<std::mutex>& guard) {
  if (!finishing_ && !cannotStart_ && !running_ && !pumping_) StartWorker();
  if (!running_ && !pumping_) {
    // A thread that cannot start must not lose the fragment nor hold the download up.
    Pump(guard, false);
    return;
  }
  changed_.notify_all();
}

bool FragmentSaver::StartWorker() {
  try {
    if (worker_.joinable()) worker_.join();  // one that ended early
    worker_ = starter_([this] { Work(); });
    running_ = pumping_ = true;  // the thread waits for lock_, held here, before it looks
    return true;
  } catch (const std::exception& error) {
    VLOG("Downloader %d saves its fragments in place: %s\n", id_, error.what());
    cannotStart_ = true;
    return false;
  }
}

void FragmentSaver::WaitSaved() {
  std::unique_lock guard(lock_);
  WaitUntil(guard, [this] { return completed_ == given_; });
}

void FragmentSaver::WaitSaved(const std::string& md5) {
  std::unique_lock guard(lock_);
  WaitUntil(guard, [&] {
    for (const Job& job : jobs_)
      if (job.ended && (job.md5.empty() || job.md5 == md5)) return false;
    return true;
  });
}

void FragmentSaver::WaitUntil(std::unique_lock<std::mutex>& guard,
                              const std::function<bool()>& done) {
  ++waiters_;
  changed_.notify_all();  // the thread saves what waits for a partner now
  while (!done()) {
    if (!running_ && !pumping_) {
      // A thread that ended early leaves its jobs to whoever waits.
      Pump(guard, false);
      continue;
    }
    changed_.wait(guard);
  }
  --waiters_;
}

std::vector<std::string> FragmentSaver::Finish() {
  std::unique_lock guard(lock_);
  finishing_ = true;
  guard.unlock();
  changed_.notify_all();
  if (worker_.joinable()) worker_.join();
  guard.lock();
  // What a thread that ended early left behind.
  while (pumping_) changed_.wait(guard);
  if (!jobs_.empty()) Pump(guard, false);
  return md5s_;
}

void FragmentSaver::Complete(Job& job, std::string md5) {
  if (onSaved_ && job.inCache) onSaved_(job.sequence, md5, job.expected);
  md5s_[job.sequence] = std::move(md5);
  saved_[job.sequence] = true;
  ++completed_;
  for (auto it = jobs_.begin(); it != jobs_.end(); ++it) {
    if (&*it == &job) {
      jobs_.erase(it);
      break;
    }
  }
  changed_.notify_all();
}

void FragmentSaver::Drop(Job& job) {
  if (open_ == &job) open_ = nullptr;
  for (auto it = jobs_.begin(); it != jobs_.end(); ++it) {
    if (&*it == &job) {
      jobs_.erase(it);
      break;
    }
  }
}

bool FragmentSaver::SaveNamed(std::unique_lock<std::mutex>& guard) {
  for (Job& job : jobs_) {
    if (job.inLane || job.md5.empty()) continue;  // whole, so never a piece written
    job.inLane = true;
    guard.unlock();
    try {
      const Piece& piece = job.pieces.front();
      job.inCache =
          FragmentCache(job.directory).SaveAs(id_, piece.buffer.data(), piece.count, job.md5) == 0;
    } catch (...) {
      VLOG("Downloader %d could not save a fragment\n", id_);
    }
    guard.lock();
    Complete(job, job.md5);
    return true;
  }
  return false;
}

bool FragmentSaver::WritePieces(std::unique_lock<std::mutex>& guard) {
  for (Job& job : jobs_) {
    if (job.pieces.empty() || !job.md5.empty()) continue;
    std::list<Piece> pieces;
    pieces.splice(pieces.end(), job.pieces);
    job.busy = true;
    guard.unlock();
    Write(job, pieces);
    pieces.clear();  // back to their pool, before the lock: the downloader may wait for them
    guard.lock();
    job.busy = false;
    return true;
  }
  return false;
}

void FragmentSaver::Write(Job& job, std::list<Piece>& pieces) {
  try {
    if (!job.opened) {
      job.opened = true;
      job.cache = FragmentCache(job.directory);
      if (!job.cache.Directory().empty()) job.writer.Open(job.cache);
      if (!job.writer.IsOpen()) job.stream = std::make_unique<Md5>();
    }
    for (const Piece& piece : pieces) {
      size_t from = 0;
      if (!job.stream && !job.lost) {
        job.writer.Append(piece.buffer.data(), piece.count);
        if (job.writer.Failed()) {
          // What went into the file is hashed from it, the rest of the piece from here.
          job.stream = std::make_unique<Md5>();
          const uint64_t inFile = job.writer.Size();
          std::unique_ptr<char[]> buffer(new char[kStep]);
          for (uint64_t at = 0; at < inFile && !job.lost; at += kStep) {
            const size_t count = static_cast<size_t>(std::min<uint64_t>(kStep, inFile - at));
            job.lost = !job.writer.ReadBack(at, buffer.get(), count);
            job.stream->Update(buffer.get(), count);
          }
          from = static_cast<size_t>(inFile - job.taken);
        }
      }
      if (job.stream && !job.lost)
        job.stream->Update(piece.buffer.data() + from, piece.count - from);
      job.taken += piece.count;
    }
  } catch (...) {
    // Only allocations throw here: the fragment can no longer be hashed.
    VLOG("Downloader %d could not save a fragment\n", id_);
    job.lost = true;
  }
}

void FragmentSaver::Name(Job& job, const std::string& md5) {
  if (job.appended != job.expected) {
    VLOG("Downloader %d got %lld bytes of a fragment of %u; %s not saved\n", id_,
         static_cast<long long>(job.appended), job.expected, md5.c_str());
    job.writer.Abandon();
  } else if (md5.empty()) {
    job.writer.Abandon();
  } else if (job.writer.IsOpen()) {
    job.inCache = job.writer.Commit(id_, md5) == 0;
  } else if (job.cache.Directory().empty()) {
    VLOG("Downloader %d has no cache directory; fragment %s not saved\n", id_, md5.c_str());
  }
}

bool FragmentSaver::FinishStreamed(std::unique_lock<std::mutex>& guard) {
  for (Job& job : jobs_) {
    if (!job.ended || job.busy || !job.pieces.empty() || !job.md5.empty() || job.inLane) continue;
    // A fragment of no bytes was never written: it has no file yet.
    if (!job.opened) {
      job.busy = true;
      guard.unlock();
      std::list<Piece> none;
      Write(job, none);
      guard.lock();
      job.busy = false;
    }
    if (!job.stream && !job.lost) continue;
    job.inLane = true;
    guard.unlock();
    std::string md5;
    try {
      if (!job.lost) md5 = Md5Text(job.stream->Final());
    } catch (...) {
      VLOG("Downloader %d could not save a fragment\n", id_);
    }
    Name(job, md5);
    guard.lock();
    Complete(job, std::move(md5));
    return true;
  }
  return false;
}

bool FragmentSaver::Hash(std::unique_lock<std::mutex>& guard, bool mayWait) {
  Batch& batch = *batch_;
  const Clock::time_point now = Clock::now();
  // Complete fragments, all their bytes in their files, take the free lanes in the order
  // given.
  for (Job& job : jobs_) {
    if (!job.ended || job.busy || !job.pieces.empty() || !job.md5.empty() || job.inLane ||
        !job.opened || job.stream || job.lost)
      continue;
    int lane = 0;
    while (lane < kLanes && batch.jobs[lane] != nullptr) ++lane;
    if (lane == kLanes) break;
    job.inLane = true;
    batch.jobs[lane] = &job;
    batch.hashed[lane] = 0;
    batch.joined[lane] = now;
    batch.md5.Start(lane);
  }
  const int used = batch.Used();
  if (used == 0) return false;
  const bool hurry = !mayWait || finishing_ || waiters_ > 0 || used == kLanes || now >= batch.Due();
  if (!hurry) return false;

  guard.unlock();
  std::string md5s[kLanes];
  bool ends[kLanes] = {};
  try {
    if (!batch.buffers) batch.buffers.reset(new char[kLanes * kStep]);
    // One pass over the lanes as long as the shortest step: a lane with less than a block
    // left ends instead.
    size_t blocks = kStep / kBlock;
    for (int i = 0; i < kLanes; ++i) {
      if (batch.jobs[i] == nullptr) continue;
      const uint64_t left = batch.jobs[i]->writer.Size() - batch.hashed[i];
      if (left < kBlock)
        ends[i] = true;
      else
        blocks = std::min<size_t>(blocks, static_cast<size_t>(left / kBlock));
    }
    const void* bytes[kLanes] = {};
    for (int i = 0; i < kLanes; ++i) {
      Job* job = batch.jobs[i];
      if (job == nullptr) continue;
      char* buffer = batch.buffers.get() + i * kStep;
      if (ends[i]) {
        const size_t rest = static_cast<size_t>(job->writer.Size() - batch.hashed[i]);
        if (job->writer.ReadBack(batch.hashed[i], buffer, rest))
          md5s[i] = Md5Text(batch.md5.Finish(i, buffer, rest));
        continue;
      }
      if (job->writer.ReadBack(batch.hashed[i], buffer, blocks * kBlock)) {
        bytes[i] = buffer;
      } else {
        VLOG("Downloader %d cannot read a fragment back from its file\n", id_);
        ends[i] = true;  // and its text stays empty
      }
    }
    batch.md5.Blocks(bytes, blocks);
    for (int i = 0; i < kLanes; ++i) {
      if (bytes[i] != nullptr) batch.hashed[i] += blocks * kBlock;
      if (ends[i]) Name(*batch.jobs[i], md5s[i]);
    }
  } catch (...) {
    // Only allocations throw here: the fragments in the lanes are lost (their texts stay
    // empty).
    VLOG("Downloader %d could not save a fragment\n", id_);
    for (int i = 0; i < kLanes; ++i) {
      if (batch.jobs[i] == nullptr) continue;
      ends[i] = true;
      md5s[i].clear();
      batch.jobs[i]->writer.Abandon();
    }
  }
  guard.lock();
  for (int i = 0; i < kLanes; ++i) {
    if (!ends[i]) continue;
    Job& job = *batch.jobs[i];
    batch.jobs[i] = nullptr;
    Complete(job, std::move(md5s[i]));
  }
  return true;
}

void FragmentSaver::Pump(std::unique_lock<std::mutex>& guard, bool mayWait) {
  pumping_ = true;
  for (;;) {
    // A fragment whose name is known needs no hash: only its write, at once.
    if (SaveNamed(guard)) continue;
    if (finishing_) {
      // No piece comes any more: a streamed fragment never ended is no fragment.
      for (auto it = jobs_.begin(); it != jobs_.end();) {
        Job& job = *it++;
        if (job.ended) continue;
        VLOG("Downloader %d drops a fragment it did not receive whole\n", id_);
        Drop(job);
      }
    }
    // Pieces first: their buffers go back to the downloader.
    if (WritePieces(guard)) continue;
    if (FinishStreamed(guard)) continue;
    if (Hash(guard, mayWait)) continue;
    if (!mayWait || (finishing_ && jobs_.empty())) break;
    if (batch_->Used() > 0)
      changed_.wait_until(guard, batch_->Due());
    else
      changed_.wait(guard);
  }
  pumping_ = false;
  changed_.notify_all();
}

void FragmentSaver::Work() {
  try {
    platform::SetCurrentThreadName("Save " + std::to_string(id_));
  } catch (...) {
    // Nameless, the thread saves just the same.
  }
  std::unique_lock guard(lock_);
  Pump(guard, true);
  running_ = false;
  pumping_ = false;
  changed_.notify_all();
}

}  // namespace strumio
