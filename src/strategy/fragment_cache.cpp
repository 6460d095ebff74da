#include "strategy/fragment_cache.h"

#include <algorithm>
#include <atomic>

#include "common/log_channels.h"
#include "common/md5.h"
#include "platform/file_io.h"
#include "platform/system.h"

namespace strumio {

namespace {

// Opens a temporary file of this writer's own in directory: requests for one video save
// the same fragment at the same time, and a shared temporary name would let one writer
// truncate the file another is about to give the final name. The name keeps an extension,
// so it is never taken for a fragment.
platform::File CreateTemporary(const std::string& directory, std::string& path) {
  static std::atomic<uint64_t> counter{0};
  const std::string prefix = directory + "." + std::to_string(platform::CurrentProcessId()) + "-";
  for (int attempt = 0;; ++attempt) {
    path = prefix + std::to_string(counter.fetch_add(1, std::memory_order_relaxed)) + ".FRG";
    platform::File file(path, platform::File::Mode::kCreateExclusive);
    // A name left by an earlier process with this process's id: take the next one.
    if (file.Valid() || platform::LastFileError() != platform::FileError::kExists || attempt == 100)
      return file;
  }
}

}  // namespace

bool FragmentCache::Contains(const std::string& md5Text) const {
  if (directory_.empty()) return false;
  return platform::IsRegularFile(PathOf(md5Text));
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
  if (!platform::IsDirectory(directory)) {
    VLOG("The directory %s does not exsit. We will create it.\n", directory.c_str());
    platform::MakeDirectory(directory);
  }
  file_ = CreateTemporary(directory, path_);
  if (!file_.Valid()) {
    VLOG("Cannot create file %s, ERROR NO: %d\n", path_.c_str(), platform::LastFileErrorCode());
    return false;
  }
  return true;
}

void FragmentCache::Writer::Append(const void* bytes, size_t count) {
  if (!file_.Valid() || error_ != 0) return;
  // One write call in the normal case; a regular file may still take fewer bytes (a full
  // disk), which Commit must see. size_ counts what went in, also on a failure part way.
  if (!file_.WriteAll(bytes, count, &size_)) {
    const int code = platform::LastFileErrorCode();
    error_ = code != 0 ? code : -1;
  }
}

bool FragmentCache::Writer::ReadBack(uint64_t offset, void* bytes, size_t count) const {
  if (!file_.Valid() || offset + count > size_) return false;
  return file_.ReadAt(bytes, count, offset) == static_cast<long>(count);
}

int32_t FragmentCache::Writer::Commit(uint32_t id, const std::string& md5Text) {
  if (!file_.Valid()) return -1;
  const bool closed = file_.Close();
  if (error_ != 0 || !closed) {
    // A short file must never get the name of the whole fragment's digest.
    VLOG("Cannot write file %s, ERROR NO: %d\n", path_.c_str(),
         error_ != 0 ? error_ : platform::LastFileErrorCode());
    platform::RemoveFile(path_);
    path_.clear();
    return -1;
  }
  const std::string finalPath = cache_->PathOf(md5Text);
  if (!platform::RenameNoReplace(path_, finalPath)) {
    // The normal outcome when the fragment is cached already: the old file stays.
    VLOG("Cannot rename *.FRG to *, delete the .FRG file return is : %d\n",
         platform::LastFileErrorCode());
    platform::RemoveFile(path_);
  }
  path_.clear();
  VLOG("Downloader %d save fragment: %s\n", id, finalPath.c_str());
  return 0;
}

void FragmentCache::Writer::Abandon() {
  if (!file_.Valid()) return;
  file_.Close();
  platform::RemoveFile(path_);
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
