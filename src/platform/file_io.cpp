/*
 * Carries out file and directory operations through POSIX and Linux system calls. File keeps a
 * descriptor in handle_, and its reads and writes go to the kernel without a user-space buffer,
 * starting again when a signal interrupts them. The cause of a failure stays in errno until
 * another call overwrites it, so LastFileErrorCode has to be asked straight afterwards.
 * DirectoryReader walks a DIR stream and turns to StatPath when an entry's type is not reported.
 */
#include "platform/file_io.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace strumio::platform {

namespace {

int Fd(intptr_t handle) {
  return static_cast<int>(handle);
}

int64_t Nanoseconds(const timespec& at) {
  return static_cast<int64_t>(at.tv_sec) * 1000000000 + at.tv_nsec;
}

FileInfo InfoOf(const struct stat& st) {
  FileInfo info;
  info.size = static_cast<uint64_t>(st.st_size);
  info.regular = S_ISREG(st.st_mode);
  info.directory = S_ISDIR(st.st_mode);
  info.accessTimeNs = Nanoseconds(st.st_atim);
  info.modifyTimeNs = Nanoseconds(st.st_mtim);
  return info;
}

}  // namespace

int LastFileErrorCode() {
  return errno;
}

FileError ClassifyFileError(int code) {
  switch (code) {
    case 0:
      return FileError::kNone;
    case EEXIST:
      return FileError::kExists;
    case ENOENT:
      return FileError::kNotFound;
    case ENOSPC:
      return FileError::kNoSpace;
    case EAGAIN:
    case EBUSY:
      return FileError::kBusy;
    default:
      return FileError::kOther;
  }
}

bool File::Open(const std::string& path, Mode mode) {
  Close();
  int flags = O_CLOEXEC;
  switch (mode) {
    case Mode::kRead:
      flags |= O_RDONLY;
      break;
    case Mode::kReadNoFollow:
      flags |= O_RDONLY | O_NOFOLLOW | O_NONBLOCK;
      break;
    case Mode::kCreateExclusive:
      flags |= O_RDWR | O_CREAT | O_EXCL;
      break;
    case Mode::kWrite:
      flags |= O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW;
      break;
  }
  // The mode 0644 counts only when O_CREAT makes a new file, and the umask is taken off it. On
  // failure handle_ is still kNone from the Close above.
  const int fd = ::open(path.c_str(), flags, 0644);
  if (fd < 0) return false;
  handle_ = fd;
  return true;
}

bool File::Close() {
  if (!Valid()) return true;
  // handle_ is cleared whatever the result: Linux releases the descriptor even when close reports
  // an error, and a second close could hit a number already reused by another thread.
  return ::close(Fd(std::exchange(handle_, kNone))) == 0;
}

long File::Read(void* bytes, size_t count) {
  for (;;) {
    const ssize_t n = ::read(Fd(handle_), bytes, count);
    if (n < 0 && errno == EINTR) continue;
    return static_cast<long>(n);
  }
}

long File::ReadAt(void* bytes, size_t count, uint64_t offset) const {
  auto* into = static_cast<uint8_t*>(bytes);
  size_t done = 0;
  // pread may return less than asked. With count 10 and a first result of 6, the next call wants 4
  // bytes at offset + 6. An error part way returns -1, although earlier bytes are already in the
  // buffer. The file position used by Read does not move.
  while (done < count) {
    const ssize_t n =
        ::pread(Fd(handle_), into + done, count - done, static_cast<off_t>(offset + done));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return -1;
    if (n == 0) break;
    done += static_cast<size_t>(n);
  }
  return static_cast<long>(done);
}

long File::ReadSlicesAt(const ReadSlice* slices, size_t count, uint64_t offset) {
  constexpr size_t kMostSlices = 64;
  iovec vectors[kMostSlices];
  count = std::min(count, kMostSlices);
  for (size_t i = 0; i < count; ++i) vectors[i] = iovec{slices[i].bytes, slices[i].length};
  for (;;) {
    const ssize_t n =
        ::preadv(Fd(handle_), vectors, static_cast<int>(count), static_cast<off_t>(offset));
    if (n < 0 && errno == EINTR) continue;
    return static_cast<long>(n);
  }
}

bool File::WriteAll(const void* bytes, size_t count, uint64_t* written) {
  const auto* from = static_cast<const char*>(bytes);
  while (count > 0) {
    const ssize_t step = ::write(Fd(handle_), from, count);
    if (step < 0 && errno == EINTR) continue;
    if (step < 0) return false;
    if (step == 0) {
      // A zero result from write sets no errno, so it is set here to make LastFileError() report
      // kNoSpace.
      errno = ENOSPC;
      return false;
    }
    from += step;
    count -= static_cast<size_t>(step);
    // Added to, not assigned: the caller sets the starting value and can total several calls.
    if (written) *written += static_cast<uint64_t>(step);
  }
  return true;
}

bool File::Flush() {
  return ::fsync(Fd(handle_)) == 0;
}

std::optional<FileInfo> File::Info() const {
  struct stat st {};
  if (::fstat(Fd(handle_), &st) != 0) return std::nullopt;
  return InfoOf(st);
}

std::optional<FileInfo> StatPath(const std::string& path, bool followLinks) {
  struct stat st {};
  const int result = followLinks ? ::stat(path.c_str(), &st) : ::lstat(path.c_str(), &st);
  if (result != 0) return std::nullopt;
  return InfoOf(st);
}

bool MakeDirectory(const std::string& path) {
  return ::mkdir(path.c_str(), 0755) == 0;
}

bool RemoveEmptyDirectory(const std::string& path) {
  return ::rmdir(path.c_str()) == 0;
}

bool RemoveFile(const std::string& path) {
  return ::unlink(path.c_str()) == 0;
}

bool RenameReplacing(const std::string& from, const std::string& to) {
  return ::rename(from.c_str(), to.c_str()) == 0;
}

bool RenameNoReplace(const std::string& from, const std::string& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return true;
  // EINVAL is how a file system refuses the flag, ENOSYS how a kernel without the call answers.
  // Other errors, EEXIST among them, are final and reach the caller in errno.
  if (errno != EINVAL && errno != ENOSYS) return false;
  // A file system without the no-replace rename: a hard link fails on an existing name
  // just the same.
  if (::link(from.c_str(), to.c_str()) != 0) return false;
  ::unlink(from.c_str());
  return true;
}

// A read lease is refused while a writer has the file open. Leases need the file's owner;
// without one the answer is "no".
bool OpenForWriting(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return false;
  bool writing = false;
  if (::fcntl(fd, F_SETLEASE, F_RDLCK) == 0) {
    ::fcntl(fd, F_SETLEASE, F_UNLCK);
  } else {
    // errno is read before close can change it. Only EAGAIN tells of a conflicting open; a lease
    // refused for lack of ownership gives another code and so false.
    writing = errno == EAGAIN;
  }
  ::close(fd);
  return writing;
}

bool DirectoryReader::Open(const std::string& path) {
  Close();
  state_ = ::opendir(path.c_str());
  path_ = WithTrailingSeparator(path);
  return state_ != nullptr;
}

bool DirectoryReader::Next(Entry& entry) {
  if (!state_) return false;
  while (const dirent* found = ::readdir(static_cast<DIR*>(state_))) {
    const std::string name = found->d_name;
    if (name == "." || name == "..") continue;
    entry.name = name;
    entry.directory = found->d_type == DT_DIR;
    if (found->d_type == DT_UNKNOWN) {
      // Some file systems leave the type unknown. The link is not followed here, so that a link to
      // a folder is no directory, just as with a reported DT_LNK.
      const std::optional<FileInfo> info = StatPath(path_ + name, false);
      entry.directory = info && info->directory;
    }
    return true;
  }
  return false;
}

void DirectoryReader::Close() {
  if (state_) ::closedir(static_cast<DIR*>(state_));
  state_ = nullptr;
}

// An empty path stays empty, since a lone "/" would move a relative name to the root: "" plus "a"
// is still "a", while "/tmp" becomes "/tmp/".
std::string WithTrailingSeparator(std::string path) {
  if (!path.empty() && path.back() != '/') path += '/';
  return path;
}

}  // namespace strumio::platform
