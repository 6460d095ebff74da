#include "strategy/fragment_cache.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

#include "common/log_channels.h"
#include "common/md5.h"
#include "platform/file_descriptor.h"

namespace strumio {

namespace {

bool IsDirectory(const std::string& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

// One write call in the normal case; a regular file may still take fewer bytes (a full
// disk), which the caller must see.
bool WriteAll(int fd, const char* bytes, size_t count) {
  while (count > 0) {
    const ssize_t written = ::write(fd, bytes, count);
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return false;
    bytes += written;
    count -= static_cast<size_t>(written);
  }
  return true;
}

// Opens a temporary file of this writer's own next to finalPath: requests for one video
// save the same fragment at the same time, and a shared temporary name would let one
// writer truncate the file another is about to give the final name. The name keeps an
// extension, so it is never taken for a fragment.
platform::FileDescriptor CreateTemporary(const std::string& finalPath, std::string& path) {
  static std::atomic<uint64_t> counter{0};
  const std::string prefix = finalPath + "." + std::to_string(::getpid()) + "-";
  for (int attempt = 0;; ++attempt) {
    path = prefix + std::to_string(counter.fetch_add(1, std::memory_order_relaxed)) + ".FRG";
    platform::FileDescriptor file(
        ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
    // A name left by an earlier process with this process's id: take the next one.
    if (file.Valid() || errno != EEXIST || attempt == 100) return file;
  }
}

}  // namespace

bool FragmentCache::Contains(const std::string& md5Text) const {
  if (directory_.empty()) return false;
  struct stat info {};
  return ::stat(PathOf(md5Text).c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

bool FragmentCache::RenameNoReplace(const std::string& from, const std::string& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return true;
  if (errno != EINVAL && errno != ENOSYS) return false;
  // A file system without the no-replace rename: a hard link fails on an existing name
  // just the same.
  if (::link(from.c_str(), to.c_str()) != 0) return false;
  ::unlink(from.c_str());
  return true;
}

int32_t FragmentCache::Save(uint32_t id, const void* bytes, size_t count,
                            std::string& md5Text) const {
  md5Text = Md5Text(Md5::Of(bytes, count));
  if (directory_.empty()) {
    // Without a directory the names would land in the process's working directory.
    VLOG("Downloader %d has no cache directory; fragment %s not saved\n", id, md5Text.c_str());
    return -1;
  }
  if (!IsDirectory(directory_)) {
    VLOG("The directory %s does not exsit. We will create it.\n", directory_.c_str());
    ::mkdir(directory_.c_str(), 0755);
  }
  const std::string finalPath = PathOf(md5Text);
  std::string temporaryPath;
  platform::FileDescriptor file = CreateTemporary(finalPath, temporaryPath);
  if (!file.Valid()) {
    VLOG("Cannot create file %s, ERROR NO: %d\n", temporaryPath.c_str(), errno);
    return -1;
  }
  const bool written = WriteAll(file.Get(), static_cast<const char*>(bytes), count);
  const int writeError = errno;
  const bool closed = ::close(file.Release()) == 0;
  if (!written || !closed) {
    // A short file must never get the name of the whole fragment's digest.
    VLOG("Cannot write file %s, ERROR NO: %d\n", temporaryPath.c_str(),
         written ? errno : writeError);
    ::unlink(temporaryPath.c_str());
    return -1;
  }
  if (!RenameNoReplace(temporaryPath, finalPath)) {
    // The normal outcome when the fragment is cached already: the old file stays.
    VLOG("Cannot rename *.FRG to *, delete the .FRG file return is : %d\n", errno);
    ::unlink(temporaryPath.c_str());
  }
  VLOG("Downloader %d save fragment: %s\n", id, finalPath.c_str());
  return 0;
}

}  // namespace strumio
