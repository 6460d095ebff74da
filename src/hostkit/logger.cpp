// File log channels. Every line is formatted completely in memory and handed to one
// write(2) on an O_APPEND descriptor, so lines of different threads never mix. On Windows
// one write to the end under the channel's lock does the same within the process.
#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include "hostkit/hostkit.h"
#ifdef _WIN32
#include "platform/win32_text.h"
#endif

// Callers keep their channel handle for ever, so a channel is never freed.
#ifdef _WIN32
struct hostkit_logger {
  HANDLE file;
  // The file's identity, whatever path spelling opened it.
  DWORD volume;
  DWORD indexHigh;
  DWORD indexLow;
  // A write to the end of a file is one step for the system only when every writer
  // appends; Wine seeks and writes, so the process's own lines take turns.
  std::mutex writing;
  bool SameFile(const hostkit_logger& other) const {
    return volume == other.volume && indexHigh == other.indexHigh && indexLow == other.indexLow;
  }
};
#else
struct hostkit_logger {
  int fd;
  dev_t device;
  ino_t inode;
  bool SameFile(const hostkit_logger& other) const {
    return device == other.device && inode == other.inode;
  }
};
#endif

namespace {

struct ChannelTable {
  std::mutex mutex;
  std::vector<hostkit_logger*> channels;
};

ChannelTable& Channels() {
  // Never destroyed: logging must keep working while other static objects go away.
  static ChannelTable* table = new ChannelTable;
  return *table;
}

// What starts every line: the local time and the writing thread.
struct Stamp {
  int year, month, day, hour, minute, second, millisecond;
  long threadId;
};

Stamp Now() {
#ifdef _WIN32
  SYSTEMTIME local{};
  ::GetLocalTime(&local);
  return {
      local.wYear,   local.wMonth,  local.wDay,          local.wHour,
      local.wMinute, local.wSecond, local.wMilliseconds, static_cast<long>(::GetCurrentThreadId())};
#else
  thread_local const pid_t tid = gettid();
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  tm local{};
  localtime_r(&now.tv_sec, &local);
  return {local.tm_year + 1900,
          local.tm_mon + 1,
          local.tm_mday,
          local.tm_hour,
          local.tm_min,
          local.tm_sec,
          static_cast<int>(now.tv_nsec / 1000000),
          static_cast<long>(tid)};
#endif
}

void AppendPrefix(std::string& line) {
  const Stamp now = Now();
  char prefix[64];
  const int n = std::snprintf(prefix, sizeof prefix, "%04d-%02d-%02d %02d:%02d:%02d.%03d [%ld] ",
                              now.year, now.month, now.day, now.hour, now.minute, now.second,
                              now.millisecond, now.threadId);
  if (n > 0) line.append(prefix, static_cast<size_t>(n) < sizeof prefix ? n : sizeof prefix - 1);
}

// Appends the formatted text, however long it is.
bool AppendFormatted(std::string& line, const char* format, va_list args) {
  char small[512];
  va_list again;
  va_copy(again, args);
  const int n = std::vsnprintf(small, sizeof small, format, args);
  if (n < 0) {
    va_end(again);
    return false;
  }
  if (static_cast<size_t>(n) < sizeof small) {
    line.append(small, n);
  } else {
    const size_t start = line.size();
    line.resize(start + n + 1);
    std::vsnprintf(line.data() + start, n + 1, format, again);
    line.resize(start + n);
  }
  va_end(again);
  return true;
}

#ifdef _WIN32
bool WriteAll(hostkit_logger* channel, const std::string& line) {
  std::lock_guard lock(channel->writing);
  size_t done = 0;
  while (done < line.size()) {
    DWORD written = 0;
    if (!::WriteFile(channel->file, line.data() + done, static_cast<DWORD>(line.size() - done),
                     &written, nullptr) ||
        written == 0)
      return false;
    done += written;
  }
  return true;
}

// Opens path for appending, shared with other readers and writers; null when it cannot.
hostkit_logger* OpenChannel(const char* path) {
  const HANDLE file = ::CreateFileW(strumio::platform::Wide(path).c_str(), FILE_APPEND_DATA,
                                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                    OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return nullptr;
  BY_HANDLE_FILE_INFORMATION info{};
  if (!::GetFileInformationByHandle(file, &info)) {
    ::CloseHandle(file);
    return nullptr;
  }
  auto* channel = new (std::nothrow)
      hostkit_logger{file, info.dwVolumeSerialNumber, info.nFileIndexHigh, info.nFileIndexLow, {}};
  if (channel == nullptr) ::CloseHandle(file);
  return channel;
}

void CloseChannel(hostkit_logger* channel) {
  ::CloseHandle(channel->file);
  delete channel;
}
#else
bool WriteAll(hostkit_logger* channel, const std::string& line) {
  // A regular file takes an O_APPEND write whole; the loop only covers a signal or a
  // full disk cutting it short.
  size_t done = 0;
  while (done < line.size()) {
    const ssize_t n = ::write(channel->fd, line.data() + done, line.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

hostkit_logger* OpenChannel(const char* path) {
  const int fd = ::open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return nullptr;
  struct stat info {};
  if (::fstat(fd, &info) != 0) {
    ::close(fd);
    return nullptr;
  }
  auto* channel = new (std::nothrow) hostkit_logger{fd, info.st_dev, info.st_ino};
  if (channel == nullptr) ::close(fd);
  return channel;
}

void CloseChannel(hostkit_logger* channel) {
  ::close(channel->fd);
  delete channel;
}
#endif

int WriteLine(hostkit_logger* channel, const char* format, va_list args) {
  if (channel == nullptr || format == nullptr) return -1;
  try {
    std::string line;
    line.reserve(256);
    AppendPrefix(line);
    if (!AppendFormatted(line, format, args)) return -1;
    if (line.empty() || line.back() != '\n') line.push_back('\n');
    return WriteAll(channel, line) ? 0 : -1;
  } catch (...) {
    return -1;
  }
}

hostkit_logger* OpenTraceChannel() {
  const char* path = std::getenv("HOSTKIT_TRACE_FILE");
  hostkit_logger* channel = nullptr;
  if (path != nullptr && *path != '\0') logger_init(path, 2, &channel);
  return channel;
}

}  // namespace

extern "C" {

int logger_init(const char* path, int /*mode*/, hostkit_logger** channel) {
  if (channel == nullptr) return -1;
  *channel = nullptr;
  if (path == nullptr || *path == '\0') return -1;
  hostkit_logger* created = OpenChannel(path);
  if (created == nullptr) return -1;
  try {
    // The same file under another spelling of its path is still the same channel.
    ChannelTable& table = Channels();
    std::lock_guard lock(table.mutex);
    for (hostkit_logger* open : table.channels) {
      if (open->SameFile(*created)) {
        CloseChannel(created);
        *channel = open;
        return 0;
      }
    }
    table.channels.push_back(created);
    *channel = created;
    return 0;
  } catch (...) {
    CloseChannel(created);
    return -1;
  }
}

int logger_log(hostkit_logger* channel, int /*level*/, const char* format, ...) {
  if (channel == nullptr) return -1;
  va_list args;
  va_start(args, format);
  const int result = WriteLine(channel, format, args);
  va_end(args);
  return result;
}

int simple_log(int /*level*/, const char* format, ...) {
  static hostkit_logger* const trace = OpenTraceChannel();
  if (trace == nullptr) return -1;
  va_list args;
  va_start(args, format);
  const int result = WriteLine(trace, format, args);
  va_end(args);
  return result;
}

}  // extern "C"
