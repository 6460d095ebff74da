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

// One fragment in the thread's hands: hashed and written piece by piece.
struct FragmentSaver::Lane {
  bool busy = false;
  bool fresh = false;  // taken from the queue, file not opened yet
  Job job;
  size_t done = 0;
  Md5Lane md5;
  FragmentCache cache{""};
  FragmentCache::Writer writer;  // refers to cache

  size_t Left() const { return job.count - done; }
  const char* Next() const { return job.buffer.data() + done; }
  void Start() {
    fresh = false;
    done = 0;
    md5 = Md5Lane();
    cache = FragmentCache(std::move(job.directory));
    if (!cache.Directory().empty()) writer.Open(cache);
  }
  void Advance(size_t count) {
    writer.Append(Next(), count);
    done += count;
  }
};

std::thread FragmentSaver::StartThread(std::function<void()> body) {
  return std::thread(std::move(body));
}

FragmentSaver::FragmentSaver(uint32_t id, ThreadStarter starter) : id_(id), starter_(starter) {}

FragmentSaver::~FragmentSaver() {
  Finish();
}

void FragmentSaver::Save(FragmentBufferPool::Buffer buffer, uint32_t count, std::string md5) {
  count = static_cast<uint32_t>(std::min<size_t>(count, buffer.size()));
  std::string directory = CacheDirectory();
  std::unique_lock guard(lock_);
  md5s_.resize(given_ + 1);
  if (md5.empty()) {
    ++unnamedPending_;
  } else {
    namedPending_.push_back(md5);
  }
  queue_.push_back(Job{given_++, std::move(buffer), count, std::move(directory), std::move(md5)});
  if (!finishing_ && !cannotStart_ && !running_) StartWorker();
  if (finishing_ || !running_) {
    // A thread that cannot start must not lose the fragment nor hold the download up.
    DrainInPlace(guard);
    return;
  }
  guard.unlock();
  changed_.notify_one();
}

bool FragmentSaver::StartWorker() {
  try {
    if (worker_.joinable()) worker_.join();  // one that ended early
    worker_ = starter_([this] { Work(); });
    running_ = true;  // the thread waits for lock_, held here, before it looks
    return true;
  } catch (const std::exception& error) {
    VLOG("Downloader %d saves its fragments in place: %s\n", id_, error.what());
    cannotStart_ = true;
    return false;
  }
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

void FragmentSaver::WaitSaved() {
  std::unique_lock guard(lock_);
  changed_.wait(guard, [this] { return completed_ == given_ || !running_; });
  // A thread that ended early leaves its queue to whoever waits.
  DrainInPlace(guard);
}

void FragmentSaver::WaitSaved(const std::string& md5) {
  std::unique_lock guard(lock_);
  changed_.wait(guard, [&] {
    return !running_ ||
           (unnamedPending_ == 0 &&
            std::find(namedPending_.begin(), namedPending_.end(), md5) == namedPending_.end());
  });
  // A thread that ended early leaves its queue to whoever waits; a running one keeps it.
  if (!running_) DrainInPlace(guard);
}

std::vector<std::string> FragmentSaver::Finish() {
  std::unique_lock guard(lock_);
  finishing_ = true;
  guard.unlock();
  changed_.notify_all();
  if (worker_.joinable()) worker_.join();
  guard.lock();
  // What a thread that ended early left behind.
  DrainInPlace(guard);
  return md5s_;
}

void FragmentSaver::Work() {
  try {
    platform::SetCurrentThreadName("Save " + std::to_string(id_));
  } catch (...) {
    // Nameless, the thread saves just the same.
  }
  Lane lanes[kLanes];
  std::unique_lock guard(lock_);
  try {
    for (;;) {
      // A fragment with its name given needs no hash: only its write, at once.
      if (!queue_.empty() && !queue_.front().md5.empty()) {
        Job job = std::move(queue_.front());
        queue_.pop_front();
        guard.unlock();
        SaveJob(job);
        guard.lock();
        continue;
      }
      int busy = 0;
      for (Lane& lane : lanes) {
        if (!lane.busy && !queue_.empty()) {
          lane.job = std::move(queue_.front());
          queue_.pop_front();
          lane.busy = lane.fresh = true;
        }
        busy += lane.busy ? 1 : 0;
      }
      if (busy == 0) {
        if (finishing_) break;
        changed_.wait(guard, [this] { return !queue_.empty() || finishing_; });
        continue;
      }
      guard.unlock();
      for (Lane& lane : lanes)
        if (lane.fresh) lane.Start();
      // One piece of every busy lane, in whole MD5 blocks; two lanes in one pass.
      constexpr size_t kBlock = Md5Lane::kBlock;
      if (busy == kLanes) {
        const size_t piece = std::min({FragmentCache::kPiece, lanes[0].Left(), lanes[1].Left()});
        const size_t blocks = piece / kBlock;
        if (blocks > 0) {
          Md5Lane::Blocks2(lanes[0].md5, lanes[0].Next(), lanes[1].md5, lanes[1].Next(), blocks);
          lanes[0].Advance(blocks * kBlock);
          lanes[1].Advance(blocks * kBlock);
        }
      } else {
        Lane& lane = lanes[0].busy ? lanes[0] : lanes[1];
        const size_t blocks = std::min(FragmentCache::kPiece, lane.Left()) / kBlock;
        lane.md5.Blocks(lane.Next(), blocks);
        lane.Advance(blocks * kBlock);
      }
      // A lane with less than a block left is at its end.
      for (Lane& lane : lanes) {
        if (!lane.busy || lane.Left() >= kBlock) continue;
        const size_t left = lane.Left();
        std::string md5 = Md5Text(lane.md5.Finish(lane.Next(), left));
        lane.Advance(left);
        if (lane.writer.IsOpen())
          lane.writer.Commit(id_, md5);
        else if (lane.cache.Directory().empty())
          VLOG("Downloader %d has no cache directory; fragment %s not saved\n", id_, md5.c_str());
        lane.busy = false;
        Complete(lane.job, std::move(md5));
      }
      guard.lock();
    }
  } catch (...) {
    // Only allocations throw here. The fragments in the lanes are lost (their texts stay
    // empty); those still queued are saved in place.
    VLOG("Downloader %d could not save a fragment\n", id_);
    if (!guard.owns_lock()) guard.lock();
    for (Lane& lane : lanes) {
      if (!lane.busy) continue;
      ++completed_;
      Settle(lane.job);
    }
  }
  running_ = false;
  changed_.notify_all();
}

void FragmentSaver::Complete(Job& job, std::string md5) {
  // The downloader may be waiting for this buffer.
  job.buffer.Release();
  std::lock_guard guard(lock_);
  md5s_[job.sequence] = std::move(md5);
  ++completed_;
  Settle(job);
  changed_.notify_all();
}

void FragmentSaver::Settle(const Job& job) {
  if (job.md5.empty()) {
    if (unnamedPending_ > 0) --unnamedPending_;
    return;
  }
  const auto at = std::find(namedPending_.begin(), namedPending_.end(), job.md5);
  if (at != namedPending_.end()) namedPending_.erase(at);
}

void FragmentSaver::SaveJob(Job& job) {
  std::string md5 = job.md5;
  try {
    const FragmentCache cache(std::move(job.directory));
    if (md5.empty()) {
      cache.Save(id_, job.buffer.data(), job.count, md5);
    } else {
      cache.SaveAs(id_, job.buffer.data(), job.count, md5);
    }
  } catch (...) {
    VLOG("Downloader %d could not save a fragment\n", id_);
  }
  Complete(job, std::move(md5));
}

void FragmentSaver::DrainInPlace(std::unique_lock<std::mutex>& guard) {
  while (!queue_.empty()) {
    Job job = std::move(queue_.front());
    queue_.pop_front();
    guard.unlock();
    SaveJob(job);
    guard.lock();
  }
}

}  // namespace strumio
