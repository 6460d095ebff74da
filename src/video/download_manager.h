#pragma once

#include <atomic>
#include <cstdint>
#include <list>
#include <memory>
#include <string>

#include "common/thread.h"
#include "platform/event.h"
#include "strumio/strumio.h"
#include "video/video_downloader.h"

namespace strumio {

// The process-wide registry of accelerated requests. Its housekeeping thread starts the
// registered requests and deletes the finished ones once a second.
class DownloadManager : public Thread {
 public:
  static constexpr size_t kMaxRequests = 5;
  static constexpr uint32_t kHousekeepingPeriodMs = 1000;

  // The single manager, created (and its housekeeping thread started) on first use.
  // Never destroyed.
  static DownloadManager& Get();
  // Whether the manager exists, without creating it.
  static bool Exists();

  // Records the user id and the cache directory (a trailing '/' appended when missing).
  bool SetUserAndDirectory(const std::string& userId, const std::string& directory);

  // Registers a request; its number, or -1 when kMaxRequests exist already.
  int32_t AddRequest(const std::string& requestHeader, const std::string& url,
                     strumio_callback sendHeader, strumio_callback sendData, int32_t flags = 0);

  // Requests in the list now, finished ones not yet deleted included.
  size_t RequestCount();
  // The number of the last accepted request.
  int32_t LastRequestNumber();

 protected:
  int32_t run() override;

 private:
  DownloadManager();
  ~DownloadManager() override;
  void Housekeep();

  static std::atomic<DownloadManager*> instance_;
  // Guarded by the download lock.
  std::list<std::unique_ptr<VideoDownloader>> requests_;
  int32_t requestCounter_ = 0;
  // Wakes the housekeeping pass early when a request is registered, so a download starts
  // at once instead of up to a period later.
  platform::Event newRequest_ = platform::Event::Create(false, false);
};

}  // namespace strumio
