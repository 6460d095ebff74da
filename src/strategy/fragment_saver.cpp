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
constexpr size_t kBlock = Md5Lane::kBlock;
}  // namespace

// Whole MD5 blocks of one lane, ready to hash: in a piece, or a block that two pieces
// share, gathered in the lane.
struct FragmentSaver::Run {
  const char* bytes = nullptr;
  size_t count = 0;
  bool gathered = false;
  explicit operator bool() const { return count > 0; }
};

// One fragment in the saver's hands: hashed and written piece by piece.
struct FragmentSaver::Lane {
  Job* job = nullptr;
  bool fresh = false;  // bound to its job, file not opened yet
  size_t offset = 0;   // bytes of the front piece already taken
  char gathered[kBlock];
  size_t gatheredCount = 0;
  Md5Lane md5;
  FragmentCache cache{""};
  FragmentCache::Writer writer;  // refers to cache

  // Under lock_.
  void Bind(Job& next) {
    job = &next;
    next.inLane = true;
    fresh = true;
    offset = 0;
    gatheredCount = 0;
    md5 = Md5Lane();
  }
  // Outside lock_: the directory is the job's own and does not change.
  void Open() {
    fresh = false;
    cache = FragmentCache(job->directory);
    if (!cache.Directory().empty()) writer.Open(cache);
  }
  // Under lock_: the next whole blocks, at most a piece's worth. Pieces taken whole are
  // given back here.
  Run Next() {
    if (gatheredCount == kBlock) return {gathered, kBlock, true};
    std::list<Piece>& pieces = job->pieces;
    while (!pieces.empty()) {
      Piece& front = pieces.front();
      const size_t left = front.count - offset;
      if (left == 0) {
        pieces.pop_front();
        offset = 0;
        continue;
      }
      const char* at = front.buffer.data() + offset;
      if (gatheredCount > 0 || (left < kBlock && pieces.size() > 1)) {
        // A block split between two pieces.
        const size_t take = std::min(kBlock - gatheredCount, left);
        std::memcpy(gathered + gatheredCount, at, take);
        gatheredCount += take;
        offset += take;
        if (gatheredCount == kBlock) return {gathered, kBlock, true};
        continue;
      }
      if (left < kBlock) break;  // the rest waits for the next piece or the end
      return {at, std::min(left, FragmentCache::kPiece) / kBlock * kBlock, false};
    }
    return {};
  }
  // Under lock_: the run was hashed and written.
  void Took(const Run& run) {
    if (run.gathered)
      gatheredCount = 0;
    else
      offset += run.count;
  }
  // Outside lock_, after hashing: the bytes go to the file while still in the cache.
  void Write(const Run& run) { writer.Append(run.bytes, run.count); }
  // Under lock_, once the job has ended and Next finds no whole block: the bytes left,
  // fewer than two blocks.
  size_t Tail(char* tail) {
    size_t count = gatheredCount;
    std::memcpy(tail, gathered, gatheredCount);
    for (Piece& piece : job->pieces) {
      const size_t left = piece.count - offset;
      std::memcpy(tail + count, piece.buffer.data() + offset, left);
      count += left;
      offset = 0;
    }
    job->pieces.clear();
    gatheredCount = 0;
    return count;
  }
  void Unbind() {
    if (job != nullptr) job->inLane = false;
    job = nullptr;
    fresh = false;
    writer.Abandon();
  }
};

std::thread FragmentSaver::StartThread(std::function<void()> body) {
  return std::thread(std::move(body));
}

FragmentSaver::FragmentSaver(uint32_t id, ThreadStarter starter)
    : id_(id), starter_(starter), lanes_(new Lane[kLanes]) {}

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

bool FragmentSaver::Hurry(const Job& job, bool mayWait) const {
  if (!mayWait || finishing_ || waiters_ > 0 || job.whole) return true;
  // The downloader waits for a buffer, or will after the one it fills.
  const FragmentBufferPool* pool =
      job.pieces.empty() ? nullptr : job.pieces.front().buffer.pool();
  return pool != nullptr && pool->Available() == 0;
}

void FragmentSaver::Complete(Job& job, std::string md5) {
  md5s_[job.sequence] = std::move(md5);
  saved_[job.sequence] = true;
  ++completed_;
  for (auto it = jobs_.begin(); it != jobs_.end(); ++it) {
    if (&*it == &job) {
      jobs_.erase(it);  // the downloader may be waiting for these buffers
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
    if (job.inLane || job.md5.empty()) continue;
    job.inLane = true;
    guard.unlock();
    try {
      const Piece& piece = job.pieces.front();
      FragmentCache(job.directory).SaveAs(id_, piece.buffer.data(), piece.count, job.md5);
    } catch (...) {
      VLOG("Downloader %d could not save a fragment\n", id_);
    }
    guard.lock();
    Complete(job, job.md5);
    return true;
  }
  return false;
}

void FragmentSaver::Pump(std::unique_lock<std::mutex>& guard, bool mayWait) {
  pumping_ = true;
  Lane* const lanes = lanes_.get();
  for (;;) {
    // A fragment whose name is known needs no hash: only its write, at once.
    if (SaveNamed(guard)) continue;
    if (finishing_) {
      // No piece comes any more: a streamed fragment never ended is no fragment.
      for (auto it = jobs_.begin(); it != jobs_.end();) {
        Job& job = *it++;
        if (job.ended) continue;
        for (int i = 0; i < kLanes; ++i)
          if (lanes[i].job == &job) lanes[i].Unbind();
        VLOG("Downloader %d drops a fragment it did not receive whole\n", id_);
        Drop(job);
      }
    }
    for (int i = 0; i < kLanes; ++i) {
      if (lanes[i].job != nullptr) continue;
      for (Job& job : jobs_) {
        if (!job.inLane) {
          lanes[i].Bind(job);
          break;
        }
      }
    }
    Run runs[kLanes];
    int ready = -1;  // a lane at the end of its fragment
    for (int i = 0; i < kLanes; ++i) {
      if (lanes[i].job == nullptr) continue;
      runs[i] = lanes[i].Next();
      if (!runs[i] && lanes[i].job->ended && ready < 0) ready = i;
    }
    const bool both = runs[0] && runs[1];
    int alone = -1;
    if (!both && ready < 0) {
      for (int i = 0; i < kLanes; ++i)
        if (runs[i] && Hurry(*lanes[i].job, mayWait)) alone = i;
      if (alone < 0) {
        if (!mayWait) break;
        if (finishing_ && jobs_.empty()) break;
        changed_.wait(guard);
        continue;
      }
    }

    char tail[2 * kBlock];
    size_t tailCount = 0;
    if (ready >= 0) tailCount = lanes[ready].Tail(tail);
    guard.unlock();
    try {
      for (int i = 0; i < kLanes; ++i)
        if (lanes[i].fresh) lanes[i].Open();
      if (ready >= 0) {
        Lane& lane = lanes[ready];
        std::string md5 = Md5Text(lane.md5.Finish(tail, tailCount));
        lane.writer.Append(tail, tailCount);
        const bool whole = lane.job->appended == lane.job->expected;
        if (!whole) {
          VLOG("Downloader %d got %lld bytes of a fragment of %u; %s not saved\n", id_,
               static_cast<long long>(lane.job->appended), lane.job->expected, md5.c_str());
          lane.writer.Abandon();
        } else if (lane.writer.IsOpen()) {
          lane.writer.Commit(id_, md5);
        } else if (lane.cache.Directory().empty()) {
          VLOG("Downloader %d has no cache directory; fragment %s not saved\n", id_, md5.c_str());
        }
        guard.lock();
        Job& job = *lane.job;
        lane.Unbind();
        Complete(job, std::move(md5));
        continue;
      }
      if (both) {
        // One pass over both lanes, as long as the shorter run.
        const size_t count = std::min(runs[0].count, runs[1].count);
        runs[0].count = runs[1].count = count;
        Md5Lane::Blocks2(lanes[0].md5, runs[0].bytes, lanes[1].md5, runs[1].bytes, count / kBlock);
        lanes[0].Write(runs[0]);
        lanes[1].Write(runs[1]);
      } else {
        lanes[alone].md5.Blocks(runs[alone].bytes, runs[alone].count / kBlock);
        lanes[alone].Write(runs[alone]);
      }
    } catch (...) {
      // Only allocations throw here. The fragments in the lanes are lost (their texts
      // stay empty); the others are saved by whoever goes on.
      VLOG("Downloader %d could not save a fragment\n", id_);
      if (!guard.owns_lock()) guard.lock();
      for (int i = 0; i < kLanes; ++i) {
        Lane& lane = lanes[i];
        if (lane.job == nullptr) continue;
        Job& job = *lane.job;
        lane.Unbind();
        if (job.ended)
          Complete(job, "");
        else
          Drop(job);
      }
      break;
    }
    guard.lock();
    for (int i = 0; i < kLanes; ++i)
      if (both || i == alone) lanes[i].Took(runs[i]);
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
