#include "common/video_context.h"

#include "platform/system.h"

namespace strumio {

namespace {

struct VideoContext {
  std::string userId = "userid";
  std::string cacheDirectory;
};

VideoContext& Context() {
  static VideoContext* context = new VideoContext;  // request threads may outlive statics
  return *context;
}

}  // namespace

std::mutex& DownloadLock() {
  static std::mutex* lock = new std::mutex;
  return *lock;
}

std::string UserId() {
  std::lock_guard guard(DownloadLock());
  return Context().userId;
}

std::string CacheDirectory() {
  std::lock_guard guard(DownloadLock());
  return Context().cacheDirectory;
}

void SetUserAndDirectory(const std::string& userId, const std::string& directory) {
  std::lock_guard guard(DownloadLock());
  Context().userId = userId;
  Context().cacheDirectory = directory;
  // Either separator ends a folder on Windows; one is added in the system's own form.
  if (!directory.empty() && directory.back() != '/' && directory.back() != platform::kPathSeparator)
    Context().cacheDirectory.push_back(platform::kPathSeparator);
}

const std::string& LibraryVersion() {
  static const std::string* version = new std::string(platform::VersionText());
  return *version;
}

}  // namespace strumio
