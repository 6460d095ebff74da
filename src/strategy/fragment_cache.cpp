#include "strategy/fragment_cache.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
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
// disk), which the caller must see. done: the bytes that went in.
bool WriteAll(int fd, const char* bytes, size_t count, uint64_t& done) {
  while (count > 0) {
    const ssize_t written = ::write(fd, bytes, count);
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return false;
    bytes += written;
    done += static_cast<uint64_t>(written);
    count -= static_cast<size_t>(written);
  }
  return true;
}

// Opens a temporary file of this writer's own in directory: requests for one video save
// the same fragment at the same time, and a shared temporary name would let one writer
// truncate the file another is about to give the final name. The name keeps an extension,
// so it is never taken for a fragment.
platform::FileDescriptor CreateTemporary(const std::string& directory, std::string& path) {
  static std::atomic<uint64_t> counter{0};
  const std::string prefix = directory + "." + std::to_string(::getpid()) + "-";
  for (int attempt = 0;; ++attempt) {
    path = prefix + std::to_string(counter.fetch_add(1, std::memory_order_relaxed)) + ".FRG";
    platform::FileDescriptor file(
        ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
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

FragmentCache::Writer& FragmentCache::Writer::operator=(Writer&& other) noexcept {
  if (this != &other) {
    Abandon();
    cache_ = other.cache_;
    file_ = std::move(other.file_);
    path_ = std::move(other.path_);
    size_ = other.size_;
    error_ = other.error_;
  }
  return *this;
}

FragmentCache::Writer::~Writer() {
  Abandon();
}

bool FragmentCache::Writer::Open(const FragmentCache& cache) {
  Abandon();
  cache_ = &cache;
  size_ = 0;
  error_ = 0;
  const std::string& directory = cache.Directory();
  if (!IsDirectory(directory)) {
    VLOG("The directory %s does not exsit. We will create it.\n", directory.c_str());
    ::mkdir(directory.c_str(), 0755);
  }
  file_ = CreateTemporary(directory, path_);
  if (!file_.Valid()) {
    VLOG("Cannot create file %s, ERROR NO: %d\n", path_.c_str(), errno);
    return false;
  }
  return true;
}

void FragmentCache::Writer::Append(const void* bytes, size_t count) {
  if (!file_.Valid() || error_ != 0) return;
  if (!WriteAll(file_.Get(), static_cast<const char*>(bytes), count, size_))
    error_ = errno != 0 ? errno : ENOSPC;
}

bool FragmentCache::Writer::ReadBack(uint64_t offset, void* bytes, size_t count) const {
  if (!file_.Valid() || offset + count > size_) return false;
  auto* next = static_cast<char*>(bytes);
  while (count > 0) {
    const ssize_t got = ::pread(file_.Get(), next, count, static_cast<off_t>(offset));
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    next += got;
    offset += static_cast<uint64_t>(got);
    count -= static_cast<size_t>(got);
  }
  return true;
}

int32_t FragmentCache::Writer::Commit(uint32_t id, const std::string& md5Text) {
  if (!file_.Valid()) return -1;
  const bool closed = ::close(file_.Release()) == 0;
  if (error_ != 0 || !closed) {
    // A short file must never get the name of the whole fragment's digest.
    VLOG("Cannot write file %s, ERROR NO: %d\n", path_.c_str(), error_ != 0 ? error_ : errno);
    ::unlink(path_.c_str());
    path_.clear();
    return -1;
  }
  const std::string finalPath = cache_->PathOf(md5Text);
  if (!RenameNoReplace(path_, finalPath)) {
    // The normal outcome when the fragment is cached already: the old file stays.
    VLOG("Cannot rename *.FRG to *, delete the .FRG file return is : %d\n", errno);
    ::unlink(path_.c_str());
  }
  path_.clear();
  VLOG("Downloader %d save fragment: %s\n", id, finalPath.c_str());
  return 0;
}

void FragmentCache::Writer::Abandon() {
  if (!file_.Valid()) return;
  file_.Reset();
  ::unlink(path_.c_str());
  path_.clear();
}

int32_t FragmentCache::Save(uint32_t id, const void* bytes, size_t count,
                            std::string& md5Text) const {
  // Without a directory the names would land in the process's working directory.
  Writer writer;
  const bool open = !directory_.empty() && writer.Open(*this);
  const auto* next = static_cast<const char*>(bytes);
  Md5 md5;
  while (count > 0) {
    const size_t piece = std::min(count, kPiece);
    md5.Update(next, piece);
    writer.Append(next, piece);
    next += piece;
    count -= piece;
  }
  md5Text = Md5Text(md5.Final());
  if (directory_.empty())
    VLOG("Downloader %d has no cache directory; fragment %s not saved\n", id, md5Text.c_str());
  return open ? writer.Commit(id, md5Text) : -1;
}

int32_t FragmentCache::SaveAs(uint32_t id, const void* bytes, size_t count,
                              const std::string& md5Text) const {
  if (directory_.empty()) {
    VLOG("Downloader %d has no cache directory; fragment %s not saved\n", id, md5Text.c_str());
    return -1;
  }
  Writer writer;
  if (!writer.Open(*this)) return -1;
  writer.Append(bytes, count);
  return writer.Commit(id, md5Text);
}

}  // namespace strumio
