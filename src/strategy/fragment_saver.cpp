#include "strategy/fragment_saver.h"

#include <cstring>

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

void FragmentSaver::Save(const char* bytes, uint32_t count) {
  if (count > static_cast<uint32_t>(FragmentCache::kFragmentSize))
    count = FragmentCache::kFragmentSize;
  std::string directory = CacheDirectory();
  std::unique_lock guard(lock_);
  if (!inPlace_ && !worker_.joinable()) StartWorker();
  // A thread that fails while this waits leaves no one to take the copy.
  changed_.wait(guard, [this] { return !pending_ || inPlace_; });
  if (inPlace_) {
    std::string md5;
    FragmentCache(std::move(directory)).Save(id_, bytes, count, md5);
    md5s_.push_back(std::move(md5));
    return;
  }
  std::memcpy(buffer_.get(), bytes, count);
  pendingCount_ = count;
  pendingDirectory_ = std::move(directory);
  pending_ = true;
  changed_.notify_all();
}

void FragmentSaver::StartWorker() {
  try {
    buffer_ = std::make_unique<char[]>(FragmentCache::kFragmentSize);
    worker_ = starter_([this] {
      try {
        Work();
      } catch (...) {
        // Nothing may leave the thread; a waiting Save must not wait for ever.
        std::lock_guard failed(lock_);
        inPlace_ = true;  // later fragments are saved in place
        pending_ = false;
        changed_.notify_all();
      }
    });
  } catch (const std::exception& error) {
    // A thread that cannot start must not lose the fragments nor hold the download up.
    VLOG("Downloader %d saves its fragments in place: %s\n", id_, error.what());
    buffer_.reset();
    inPlace_ = true;
  }
}

void FragmentSaver::WaitSaved() {
  std::unique_lock guard(lock_);
  changed_.wait(guard, [this] { return !pending_; });
}

std::vector<std::string> FragmentSaver::Finish() {
  {
    std::lock_guard guard(lock_);
    inPlace_ = true;
  }
  changed_.notify_all();
  if (worker_.joinable()) worker_.join();
  std::lock_guard guard(lock_);
  return md5s_;
}

void FragmentSaver::Work() {
  platform::SetCurrentThreadName("Save " + std::to_string(id_));
  std::unique_lock guard(lock_);
  for (;;) {
    changed_.wait(guard, [this] { return pending_ || inPlace_; });
    if (!pending_) return;
    const uint32_t count = pendingCount_;
    guard.unlock();
    std::string md5;
    try {
      // The buffer and the directory stay ours until pending_ is cleared.
      FragmentCache(pendingDirectory_).Save(id_, buffer_.get(), count, md5);
    } catch (...) {
      VLOG("Downloader %d could not save a fragment\n", id_);
    }
    guard.lock();
    md5s_.push_back(std::move(md5));
    pending_ = false;
    changed_.notify_all();
  }
}

}  // namespace strumio
