#pragma once

// Files and the file-system calls of the cache and the share client, the same on Linux and
// Windows. Paths are UTF-8 on both (wide on Windows underneath). Free disk space is
// FreeDiskSpace in platform/system.h.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>

namespace strumio::platform {

// What callers branch on; everything else is kOther, with the system's code kept in
// LastFileErrorCode().
enum class FileError {
  kNone,
  kExists,
  kNotFound,
  kNoSpace,
  kBusy,  // a lease or share mode stood in the way
  kOther,
};

// errno or GetLastError() of the last failed call of this header on this thread.
int LastFileErrorCode();
FileError ClassifyFileError(int code);
inline FileError LastFileError() {
  return ClassifyFileError(LastFileErrorCode());
}

struct FileInfo {
  uint64_t size = 0;
  bool regular = false;
  bool directory = false;
  // Nanoseconds since 1970 (only their order is used).
  int64_t accessTimeNs = 0;
  int64_t modifyTimeNs = 0;
};

// One bytes range of a scattered read.
struct ReadSlice {
  void* bytes;
  size_t length;
};

// Owns one open file: closed in the destructor, move-only. A file is never inherited by
// child processes, and on Windows it stays renamable and removable by others while open,
// as on Linux.
class File {
 public:
  enum class Mode {
    kRead,
    // Read without following a symbolic link at the name and without blocking on a
    // device or a pipe there.
    kReadNoFollow,
    // Write a new file, which can also be read back; fails with kExists when the name is
    // taken.
    kCreateExclusive,
    // Write, creating or emptying the file; a symbolic link at the name is not followed.
    kWrite,
  };

  File() = default;
  File(const std::string& path, Mode mode) { Open(path, mode); }
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  File(File&& other) noexcept : handle_(std::exchange(other.handle_, kNone)) {}
  File& operator=(File&& other) noexcept {
    if (this != &other) {
      Close();
      handle_ = std::exchange(other.handle_, kNone);
    }
    return *this;
  }
  ~File() { Close(); }

  // Closes what was open first; false, with LastFileError(), when the file cannot be had.
  bool Open(const std::string& path, Mode mode);
  bool Valid() const { return handle_ != kNone; }
  explicit operator bool() const { return Valid(); }
  // False when the system reports a failure closing (a write that did not reach the disk).
  bool Close();

  // Bytes read at the current position (0 at the end), -1 on an error; an interrupted
  // call is retried.
  long Read(void* bytes, size_t count);
  // Up to count bytes from offset, fewer only at the end of the file; -1 on an error.
  long ReadAt(void* bytes, size_t count, uint64_t offset) const;
  // The slices in turn from offset, as one read where the system has one: the bytes read,
  // fewer than the slices hold only at the end of the file; -1 on an error.
  long ReadSlicesAt(const ReadSlice* slices, size_t count, uint64_t offset);
  // All of count bytes at the current position; false on a short write (a full disk:
  // kNoSpace) or an error. `written`, when given, grows by the bytes that went in, also
  // on a failure part way.
  bool WriteAll(const void* bytes, size_t count, uint64_t* written = nullptr);
  bool Flush();

  std::optional<FileInfo> Info() const;
  std::optional<uint64_t> Size() const {
    const std::optional<FileInfo> info = Info();
    return info ? std::optional<uint64_t>(info->size) : std::nullopt;
  }

 private:
  using Handle = intptr_t;  // a descriptor, or a HANDLE
  static constexpr Handle kNone = -1;
  Handle handle_ = kNone;
};

// The facts of the file at path; a symbolic link itself when followLinks is false.
std::optional<FileInfo> StatPath(const std::string& path, bool followLinks = true);
inline bool IsDirectory(const std::string& path) {
  const std::optional<FileInfo> info = StatPath(path);
  return info && info->directory;
}
inline bool IsRegularFile(const std::string& path) {
  const std::optional<FileInfo> info = StatPath(path);
  return info && info->regular;
}

// One folder (not its parents); false when it cannot be made, kExists when it is there.
bool MakeDirectory(const std::string& path);
// An empty folder only.
bool RemoveEmptyDirectory(const std::string& path);
bool RemoveFile(const std::string& path);
// Gives from the name to, replacing a file there.
bool RenameReplacing(const std::string& from, const std::string& to);
// Gives from the name to unless that name exists (then false with kExists).
bool RenameNoReplace(const std::string& from, const std::string& to);

// Whether some process has the file open for writing now. False when it cannot be told:
// the file is then taken as finished.
bool OpenForWriting(const std::string& path);

// The entries of one folder, in the system's order, without "." and "..".
class DirectoryReader {
 public:
  struct Entry {
    std::string name;
    bool directory = false;  // a symbolic link is not one
  };

  DirectoryReader() = default;
  DirectoryReader(const DirectoryReader&) = delete;
  DirectoryReader& operator=(const DirectoryReader&) = delete;
  ~DirectoryReader() { Close(); }

  bool Open(const std::string& path);
  // False at the end.
  bool Next(Entry& entry);
  void Close();

 private:
  std::string path_;       // with a trailing separator
  void* state_ = nullptr;  // a DIR*, or a search handle and its next entry
};

// path with a separator appended unless it is empty or ends in one ('/' on Linux, '/' or
// '\' on Windows, where the one appended is '\').
std::string WithTrailingSeparator(std::string path);

}  // namespace strumio::platform
