#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>

#include "share/share_messages.h"

namespace strumio {

// The sharing service's state; created once and reused by every start.
class ShareClient {
 public:
  ShareClient(int32_t keepAlivePeriod, std::string userId, std::string directory,
              uint32_t folderSize, uint32_t diskSize);

  void SetArguments(int32_t keepAlivePeriod, std::string userId, std::string directory,
                    uint32_t folderSize, uint32_t diskSize);

  // The thread body. The starter sets running before the thread exists (MarkStarting) so
  // that a stop that comes before the thread reached its loop is not lost.
  void ThreadBody();
  void MarkStarting() { running_.store(true); }
  void SetThreadId(uint32_t threadId) { threadId_.store(threadId); }

  // Stop procedure, on the stopping thread: returns once the thread left its loop.
  void Stop();
  // Closes sockets and handles after the thread ended.
  void CloseHandles();

  bool running() const { return running_.load(); }
  int32_t KeepAlivePeriod() const { return keepAlivePeriod_; }
  const std::string& UserID() const { return userId_; }
  const std::string& Directory() const { return directory_; }
  uint32_t FolderSize() const { return folderSize_; }
  uint32_t DiskSize() const { return diskSize_; }

 private:
  int32_t keepAlivePeriod_;
  std::string userId_;
  std::string directory_;
  uint32_t folderSize_;
  uint32_t diskSize_;
  std::atomic<bool> running_{false};
  std::atomic<uint32_t> threadId_{0};
  std::mutex shareLock_;  // held by the thread for its whole run
};

}  // namespace strumio
