// File log channels. Every line is formatted completely in memory and handed to one
// write(2) on an O_APPEND descriptor, so lines of different threads never mix.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <string>
#include <vector>

#include "hostkit/hostkit.h"

// Callers keep their channel handle for ever, so a channel is never freed.
struct hostkit_logger {
  int fd;
  dev_t device;
  ino_t inode;
};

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

pid_t ThreadId() {
  thread_local const pid_t tid = gettid();
  return tid;
}

void AppendPrefix(std::string& line) {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  tm local{};
  localtime_r(&now.tv_sec, &local);
  char prefix[64];
  const int n = std::snprintf(prefix, sizeof prefix, "%04d-%02d-%02d %02d:%02d:%02d.%03ld [%ld] ",
                              local.tm_year + 1900, local.tm_mon + 1, local.tm_mday, local.tm_hour,
                              local.tm_min, local.tm_sec, now.tv_nsec / 1000000,
                              static_cast<long>(ThreadId()));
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

int WriteLine(hostkit_logger* channel, const char* format, va_list args) {
  if (channel == nullptr || format == nullptr) return -1;
  try {
    std::string line;
    line.reserve(256);
    AppendPrefix(line);
    if (!AppendFormatted(line, format, args)) return -1;
    if (line.empty() || line.back() != '\n') line.push_back('\n');
    // A regular file takes an O_APPEND write whole; the loop only covers a signal or a
    // full disk cutting it short.
    size_t done = 0;
    while (done < line.size()) {
      const ssize_t n = ::write(channel->fd, line.data() + done, line.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return -1;
      done += static_cast<size_t>(n);
    }
    return 0;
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
  const int fd = ::open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return -1;
  struct stat info {};
  if (::fstat(fd, &info) != 0) {
    ::close(fd);
    return -1;
  }
  try {
    // The same file under another spelling of its path is still the same channel.
    ChannelTable& table = Channels();
    std::lock_guard lock(table.mutex);
    for (hostkit_logger* open : table.channels) {
      if (open->device == info.st_dev && open->inode == info.st_ino) {
        ::close(fd);
        *channel = open;
        return 0;
      }
    }
    table.channels.reserve(table.channels.size() + 1);
    auto* created = new hostkit_logger{fd, info.st_dev, info.st_ino};
    table.channels.push_back(created);
    *channel = created;
    return 0;
  } catch (...) {
    ::close(fd);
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
