/*
 * Carries out file and directory work through Win32 calls, converting UTF-8 paths with Wide and
 * found names back with Narrow. File stores its HANDLE as an integer whose empty value, -1, equals
 * INVALID_HANDLE_VALUE. Its handles are opened for synchronous use, and Chunk limits byte counts
 * because one call takes a 32-bit length. The cause of a failure stays in the thread's last-error
 * value, to be read before another system call. DirectoryReader owns a heap-allocated Search
 * through state_ until its Close.
 */
#include "platform/file_io.h"

#include <windows.h>

#include <algorithm>
#include <limits>
#include <memory>

#include "platform/win32_text.h"

namespace strumio::platform {

namespace {

HANDLE HandleOf(intptr_t handle) {
  return reinterpret_cast<HANDLE>(handle);
}

// Others may read, write, rename and remove a file we hold, as on Linux.
constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

// 100 ns ticks since 1601 to nanoseconds since 1970.
int64_t Nanoseconds(const FILETIME& at) {
  // FILETIME splits the tick count into two 32-bit halves: high 1 and low 5 make 4294967301. One
  // tick past the start of 1970 comes out as 100 ns.
  const uint64_t ticks = (static_cast<uint64_t>(at.dwHighDateTime) << 32) | at.dwLowDateTime;
  return (static_cast<int64_t>(ticks) - 116444736000000000LL) * 100;
}

FileInfo InfoOf(const BY_HANDLE_FILE_INFORMATION& found, DWORD type) {
  FileInfo info;
  info.size = (static_cast<uint64_t>(found.nFileSizeHigh) << 32) | found.nFileSizeLow;
  // A reparse point, such as a symbolic link or junction, is neither a directory nor a regular
  // file here. When a link was followed, the attributes are the target's and this is false.
  const bool link = (found.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
  info.directory = !link && (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
  info.regular = !link && !info.directory && type == FILE_TYPE_DISK;
  info.accessTimeNs = Nanoseconds(found.ftLastAccessTime);
  info.modifyTimeNs = Nanoseconds(found.ftLastWriteTime);
  return info;
}

std::optional<FileInfo> InfoOfHandle(HANDLE handle) {
  BY_HANDLE_FILE_INFORMATION found{};
  if (!::GetFileInformationByHandle(handle, &found)) return std::nullopt;
  return InfoOf(found, ::GetFileType(handle));
}

// A 5 GiB request is cut to 4294967295 bytes; WriteAll then loops for the remaining 1073741825.
DWORD Chunk(size_t count) {
  return static_cast<DWORD>(std::min<size_t>(count, std::numeric_limits<DWORD>::max()));
}

bool Separator(char c) {
  return c == '/' || c == '\\';
}

// FindFirstFileW opens the search and delivers the first entry in one call, so that entry has to
// be kept until Next asks for it.
struct Search {
  HANDLE handle = INVALID_HANDLE_VALUE;
  WIN32_FIND_DATAW next{};
  bool pending = false;  // next holds an entry not handed out yet
};

}  // namespace

int LastFileErrorCode() {
  return static_cast<int>(::GetLastError());
}

// Several codes share a meaning: CREATE_NEW on a taken name reports ERROR_FILE_EXISTS,
// CreateDirectoryW reports ERROR_ALREADY_EXISTS, and a missing parent folder gives
// ERROR_PATH_NOT_FOUND.
FileError ClassifyFileError(int code) {
  switch (static_cast<DWORD>(code)) {
    case ERROR_SUCCESS:
      return FileError::kNone;
    case ERROR_FILE_EXISTS:
    case ERROR_ALREADY_EXISTS:
      return FileError::kExists;
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
      return FileError::kNotFound;
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL:
      return FileError::kNoSpace;
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION:
      return FileError::kBusy;
    default:
      return FileError::kOther;
  }
}

bool File::Open(const std::string& path, Mode mode) {
  Close();
  DWORD access = GENERIC_READ;
  DWORD disposition = OPEN_EXISTING;
  DWORD flags = FILE_ATTRIBUTE_NORMAL;
  switch (mode) {
    case Mode::kRead:
      break;
    case Mode::kReadNoFollow:
      // The link itself opens, and Info() shows it as no regular file.
      flags |= FILE_FLAG_OPEN_REPARSE_POINT;
      break;
    case Mode::kCreateExclusive:
      access = GENERIC_READ | GENERIC_WRITE;
      disposition = CREATE_NEW;
      break;
    case Mode::kWrite:
      access = GENERIC_WRITE;
      disposition = CREATE_ALWAYS;
      flags |= FILE_FLAG_OPEN_REPARSE_POINT;
      break;
  }
  const HANDLE handle =
      ::CreateFileW(Wide(path).c_str(), access, kShareAll, nullptr, disposition, flags, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return false;
  handle_ = reinterpret_cast<intptr_t>(handle);
  return true;
}

bool File::Close() {
  if (!Valid()) return true;
  return ::CloseHandle(HandleOf(std::exchange(handle_, kNone))) != 0;
}

long File::Read(void* bytes, size_t count) {
  DWORD got = 0;
  if (!::ReadFile(HandleOf(handle_), bytes, Chunk(count), &got, nullptr)) {
    return ::GetLastError() == ERROR_HANDLE_EOF ? 0 : -1;
  }
  return static_cast<long>(got);
}

long File::ReadAt(void* bytes, size_t count, uint64_t offset) const {
  auto* into = static_cast<uint8_t*>(bytes);
  size_t done = 0;
  while (done < count) {
    const uint64_t at = offset + done;
    // The handle is not opened for overlapped use, so ReadFile finishes before it returns and this
    // structure only carries the offset: 4294967301 becomes Offset 5 and OffsetHigh 1.
    OVERLAPPED where{};
    where.Offset = static_cast<DWORD>(at);
    where.OffsetHigh = static_cast<DWORD>(at >> 32);
    DWORD got = 0;
    if (!::ReadFile(HandleOf(handle_), into + done, Chunk(count - done), &got, &where)) {
      // With an OVERLAPPED, a read starting at or past the end fails with this code. It ends the
      // loop and keeps what was read, so the caller sees a short count, or 0.
      if (::GetLastError() == ERROR_HANDLE_EOF) break;
      return -1;
    }
    if (got == 0) break;
    done += got;
  }
  return static_cast<long>(done);
}

// No scattered read for ordinary buffered files here: one read per slice.
long File::ReadSlicesAt(const ReadSlice* slices, size_t count, uint64_t offset) {
  long total = 0;
  for (size_t i = 0; i < count; ++i) {
    const long n = ReadAt(slices[i].bytes, slices[i].length, offset + static_cast<uint64_t>(total));
    if (n < 0) return total > 0 ? total : -1;
    total += n;
    // A short slice means the end of the file. With 10 bytes left and slices of 4 and 8, the reads
    // give 4 and 6, and the total is 10.
    if (static_cast<size_t>(n) < slices[i].length) break;
  }
  return total;
}

bool File::WriteAll(const void* bytes, size_t count, uint64_t* written) {
  const auto* from = static_cast<const char*>(bytes);
  while (count > 0) {
    DWORD step = 0;
    if (!::WriteFile(HandleOf(handle_), from, Chunk(count), &step, nullptr)) return false;
    if (step == 0) {
      ::SetLastError(ERROR_DISK_FULL);
      return false;
    }
    from += step;
    count -= step;
    if (written) *written += step;
  }
  return true;
}

// FlushFileBuffers needs write access, so this returns false on a file opened with kRead or
// kReadNoFollow.
bool File::Flush() {
  return ::FlushFileBuffers(HandleOf(handle_)) != 0;
}

std::optional<FileInfo> File::Info() const {
  return InfoOfHandle(HandleOf(handle_));
}

std::optional<FileInfo> StatPath(const std::string& path, bool followLinks) {
  // Attributes only, and folders open as well.
  DWORD flags = FILE_FLAG_BACKUP_SEMANTICS;
  if (!followLinks) flags |= FILE_FLAG_OPEN_REPARSE_POINT;
  const HANDLE handle = ::CreateFileW(Wide(path).c_str(), FILE_READ_ATTRIBUTES, kShareAll, nullptr,
                                      OPEN_EXISTING, flags, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return std::nullopt;
  const std::optional<FileInfo> info = InfoOfHandle(handle);
  ::CloseHandle(handle);
  return info;
}

bool MakeDirectory(const std::string& path) {
  return ::CreateDirectoryW(Wide(path).c_str(), nullptr) != 0;
}

bool RemoveEmptyDirectory(const std::string& path) {
  return ::RemoveDirectoryW(Wide(path).c_str()) != 0;
}

bool RemoveFile(const std::string& path) {
  return ::DeleteFileW(Wide(path).c_str()) != 0;
}

bool RenameReplacing(const std::string& from, const std::string& to) {
  // MOVEFILE_COPY_ALLOWED is not given, so moving a file to another volume fails and does not turn
  // into a copy and delete.
  return ::MoveFileExW(Wide(from).c_str(), Wide(to).c_str(), MOVEFILE_REPLACE_EXISTING) != 0;
}

bool RenameNoReplace(const std::string& from, const std::string& to) {
  return ::MoveFileExW(Wide(from).c_str(), Wide(to).c_str(), 0) != 0;
}

// A writer's handle refuses a reader that does not share writing.
bool OpenForWriting(const std::string& path) {
  const HANDLE handle =
      ::CreateFileW(Wide(path).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr,
                    OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  // Only a sharing violation counts as a writer; a missing file or refused access gives false.
  if (handle == INVALID_HANDLE_VALUE) return ::GetLastError() == ERROR_SHARING_VIOLATION;
  ::CloseHandle(handle);
  return false;
}

bool DirectoryReader::Open(const std::string& path) {
  Close();
  path_ = WithTrailingSeparator(path);
  // The unique_ptr frees the Search when the folder cannot be opened. After release() state_ owns
  // it, and Close must delete it.
  auto search = std::make_unique<Search>();
  search->handle = ::FindFirstFileW(Wide(path_ + "*").c_str(), &search->next);
  if (search->handle == INVALID_HANDLE_VALUE) return false;
  search->pending = true;
  state_ = search.release();
  return true;
}

bool DirectoryReader::Next(Entry& entry) {
  auto* search = static_cast<Search*>(state_);
  if (!search) return false;
  for (;;) {
    if (!search->pending && !::FindNextFileW(search->handle, &search->next)) return false;
    search->pending = false;
    const std::string name = Narrow(search->next.cFileName);
    if (name == "." || name == "..") continue;
    const DWORD attributes = search->next.dwFileAttributes;
    entry.name = name;
    // A junction or directory link carries both attributes. Leaving it out keeps a caller that
    // descends into directories from following links out of the folder or round in a circle.
    entry.directory = (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0 &&
                      (attributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0;
    return true;
  }
}

void DirectoryReader::Close() {
  auto* search = static_cast<Search*>(state_);
  if (search) {
    ::FindClose(search->handle);
    delete search;
  }
  state_ = nullptr;
}

// Either separator at the end is accepted, so "a/" stays as it is and "a" becomes "a\". An empty
// path stays empty, since a lone "\" would name the root of the current drive.
std::string WithTrailingSeparator(std::string path) {
  if (!path.empty() && !Separator(path.back())) path += '\\';
  return path;
}

}  // namespace strumio::platform
