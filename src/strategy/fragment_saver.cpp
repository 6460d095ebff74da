#include "strategy/fragment_saver.h"

#include <algorithm>
#include <exception>

#include "common/log_channels.h"
#include "common/video_context.h"
#include "platform/system.h"
#include "strategy/fragment_cache.h"

namespace strumio {

std::thread FragmentSaver::StartThread(std::function<void()> body) {
  return std::thread(std::move(body));
}

FragmentSaver::FragmentSaver(uint32_t id, ThreadStarter starter) : id_(id), starter_(starter) {}

FragmentSaver::~FragmentSaver() {
  Finish();
}

void FragmentSaver::Save(FragmentBufferPool::Buffer buffer, uint32_t count) {
  count = static_cast<uint32_t>(std::min<size_t>(count, buffer.size()));
  std::string directory = CacheDirectory();
  std::unique_lock guard(lock_);
  md5s_.resize(given_ + 1);
  queue_.push_back(Job{given_++, std::move(buffer), count, std::move(directory)});
  // A fragment that finds no idle thread starts one more, up to the limit.
  const size_t idle = static_cast<size_t>(running_ - busy_);
  if (!finishing_ && !cannotStart_ && running_ < kMaxThreads && queue_.size() > idle)
    StartWorker();
  if (finishing_ || running_ == 0) {
    // A thread that cannot start must not lose the fragment nor hold the download up.
    DrainInPlace(guard);
    return;
  }
  guard.unlock();
  changed_.notify_one();
}

bool FragmentSaver::StartWorker() {
  try {
    workers_.reserve(kMaxThreads);
    workers_.push_back(starter_([this] { Work(); }));
    ++running_;  // the thread waits for lock_, held here, before it looks at the count
    return true;
  } catch (const std::exception& error) {
    VLOG("Downloader %d saves its fragments on %d threads: %s\n", id_, running_, error.what());
    cannotStart_ = true;
    return false;
  }
}

std::vector<std::string> FragmentSaver::Finish() {
  std::unique_lock guard(lock_);
  finishing_ = true;
  guard.unlock();
  changed_.notify_all();
  for (std::thread& worker : workers_)
    if (worker.joinable()) worker.join();
  guard.lock();
  workers_.clear();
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
  std::unique_lock guard(lock_);
  for (;;) {
    changed_.wait(guard, [this] { return !queue_.empty() || finishing_; });
    if (queue_.empty()) break;
    Job job = std::move(queue_.front());
    queue_.pop_front();
    ++busy_;
    guard.unlock();
    SaveJob(job);
    guard.lock();
    --busy_;
  }
  --running_;
}

void FragmentSaver::SaveJob(Job& job) {
  std::string md5;
  try {
    FragmentCache(std::move(job.directory)).Save(id_, job.buffer.data(), job.count, md5);
  } catch (...) {
    VLOG("Downloader %d could not save a fragment\n", id_);
  }
  // The downloader may be waiting for this buffer.
  job.buffer.Release();
  std::lock_guard guard(lock_);
  md5s_[job.sequence] = std::move(md5);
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
