/*
 * Takes in video requests and manages their lifetime from one housekeeping thread. AddRequest
 * lists a request and sets newRequest_; run then wakes, Housekeep starts the request's own thread,
 * and a later pass erases it once finished. The list and counter are used under the download lock,
 * and a request's own lock is taken inside it.
 */
#include "video/download_manager.h"

#include <mutex>

#include "common/log_channels.h"
#include "common/video_context.h"
#include "platform/system.h"
#include "platform/wait.h"

namespace strumio {

std::atomic<DownloadManager*> DownloadManager::instance_{nullptr};

DownloadManager::DownloadManager() = default;
DownloadManager::~DownloadManager() = default;

DownloadManager& DownloadManager::Get() {
  if (DownloadManager* manager = instance_.load(std::memory_order_acquire)) return *manager;
  std::lock_guard guard(DownloadLock());
  // Another thread may have created the manager while this one waited for the lock.
  if (DownloadManager* manager = instance_.load(std::memory_order_acquire)) return *manager;
  auto* manager = new DownloadManager;
  // Published before start(), yet the new thread's first Housekeep waits until this function
  // releases the download lock.
  instance_.store(manager, std::memory_order_release);
  // A manager whose thread could not start still registers requests; none would run.
  if (!manager->start()) VLOG("Cannot start the download manager thread\n");
  return *manager;
}

bool DownloadManager::Exists() { return instance_.load(std::memory_order_acquire) != nullptr; }

bool DownloadManager::SetUserAndDirectory(const std::string& userId,
                                          const std::string& directory) {
  VLOG("Video accelerator inited, directory is %s\n", directory.c_str());
  // The qualifier picks the namespace function; the bare name would make this method call itself
  // without end.
  strumio::SetUserAndDirectory(userId, directory);
  return true;
}

int32_t DownloadManager::AddRequest(const std::string& requestHeader, const std::string& url,
                                    strumio_callback sendHeader, strumio_callback sendData,
                                    int32_t flags) {
  std::lock_guard guard(DownloadLock());
  VLOG("Add Video Download: %s\n", url.c_str());
  // Finished requests count until Housekeep erases them, so a sixth call can be refused although
  // no download runs.
  if (requests_.size() >= kMaxRequests) {
    VLOG("More than %d download requests, return -1 to proxy.\n", static_cast<int>(kMaxRequests));
    return -1;
  }
  // Counted after the limit check, so a refusal uses up no number; the first request gets 1.
  const int32_t number = ++requestCounter_;
  auto request = std::make_unique<VideoDownloader>(number, url, sendHeader, sendData);
  request->SetRequestHeader(requestHeader);
  request->SetFlags(flags);
  requests_.push_back(std::move(request));
  newRequest_.Set();
  return number;
}

size_t DownloadManager::RequestCount() {
  std::lock_guard guard(DownloadLock());
  return requests_.size();
}

int32_t DownloadManager::LastRequestNumber() {
  std::lock_guard guard(DownloadLock());
  return requestCounter_;
}

void DownloadManager::Housekeep() {
  std::lock_guard guard(DownloadLock());
  for (auto it = requests_.begin(); it != requests_.end();) {
    VideoDownloader& request = **it;
    std::unique_lock requestGuard(request.lock());
    switch (request.state()) {
      case VideoDownloader::kFinished: {
        // The guard must let go first, because erase destroys the request along with its lock.
        requestGuard.unlock();
        // Its thread wrote the final state as its last act, so the join in the
        // destructor returns at once.
        it = requests_.erase(it);
        continue;
      }
      case VideoDownloader::kRegistered:
        // A failed start is retried on the next pass: the state stays 0.
        request.start();
        break;
      default:
        break;
    }
    ++it;
  }
}

int32_t DownloadManager::run() {
  platform::SetCurrentThreadName("DownloadManager");
  for (;;) {
    Housekeep();
    // A finishing request does not set this event, so its removal may wait for the timeout.
    platform::WaitForOne(newRequest_, kHousekeepingPeriodMs);
  }
  return 0;
}

}  // namespace strumio
