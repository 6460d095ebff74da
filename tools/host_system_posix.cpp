#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <condition_variable>
#include <csignal>
#include <cstring>
#include <mutex>

#include "host_system.h"

namespace strumio::tool {

std::vector<std::string> CommandLineWords(int argc, char** argv) {
  return std::vector<std::string>(argv, argv + argc);
}

std::string DefaultLibraryPath() { return STRUMIO_LIBRARY_PATH; }

namespace {

struct ThreadEnd {
  std::mutex lock;
  std::condition_variable changed;
  bool ended = false;
};
// Never freed: the watched thread may end while the process exits.
ThreadEnd& threadEnd = *new ThreadEnd;

// Its destructor runs when the armed thread ends.
struct ThreadEndMark {
  bool armed = false;
  ~ThreadEndMark() {
    if (!armed) return;
    {
      std::lock_guard guard(threadEnd.lock);
      threadEnd.ended = true;
    }
    threadEnd.changed.notify_all();
  }
};
thread_local ThreadEndMark threadEndMark;

}  // namespace

void ThreadEndWatch::Arm() { threadEndMark.armed = true; }

bool ThreadEndWatch::Wait(std::chrono::milliseconds timeout) {
  std::unique_lock guard(threadEnd.lock);
  return threadEnd.changed.wait_for(guard, timeout, [] { return threadEnd.ended; });
}

std::string ErrorText(int code) { return std::strerror(code); }

std::filesystem::path PathOf(const std::string& text) { return text; }
std::string TextOf(const std::filesystem::path& path) { return path.string(); }
std::optional<std::string> LibraryPathText(const std::string& text) { return text; }

std::string HostName() {
  char host[256] = {};
  ::gethostname(host, sizeof host - 1);
  return host;
}

namespace {

// The temporary file that an interrupt must not leave behind. A fixed buffer, since the
// signal handler may read nothing else.
char interruptedFile[PATH_MAX];

void RemoveAndDie(int signal) {
  if (interruptedFile[0] != '\0') ::unlink(interruptedFile);
  std::signal(signal, SIG_DFL);
  std::raise(signal);
}

}  // namespace

bool OutputFile::Create() {
  const size_t slash = destination_.rfind('/');
  const std::string folder = slash == std::string::npos ? "." : destination_.substr(0, slash + 1);
  temporary_ = folder + (slash == std::string::npos ? "/" : "") + ".strumio-fetch-XXXXXX";
  if (temporary_.size() >= sizeof interruptedFile) {
    std::fprintf(stderr, "strumio: the path %s is too long\n", destination_.c_str());
    temporary_.clear();
    return false;
  }
  const int fd = ::mkostemp(temporary_.data(), O_CLOEXEC);
  if (fd < 0) {
    std::fprintf(stderr, "strumio: cannot create a file in %s: %s\n", folder.c_str(),
                 std::strerror(errno));
    temporary_.clear();
    return false;
  }
  file_ = fd;
  // mkostemp makes the file private; a saved download gets the usual mode.
  const mode_t mask = ::umask(0);
  ::umask(mask);
  ::fchmod(fd, 0666 & ~mask);
  std::strcpy(interruptedFile, temporary_.c_str());
  std::signal(SIGINT, RemoveAndDie);
  std::signal(SIGTERM, RemoveAndDie);
  std::signal(SIGHUP, RemoveAndDie);
  return true;
}

bool OutputFile::Write(const char* bytes, size_t count, int& error) {
  while (count > 0) {
    const ssize_t written = ::write(static_cast<int>(file_), bytes, count);
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) {
      error = written < 0 ? errno : ENOSPC;
      return false;
    }
    bytes += written;
    count -= static_cast<size_t>(written);
  }
  return true;
}

int OutputFile::Commit() {
  int error = 0;
  if (::close(static_cast<int>(file_)) != 0) error = errno;
  file_ = -1;
  if (error == 0 && ::rename(temporary_.c_str(), destination_.c_str()) != 0) error = errno;
  if (error == 0) {
    temporary_.clear();
    interruptedFile[0] = '\0';
  }
  return error;
}

void OutputFile::Discard() {
  if (file_ >= 0) ::close(static_cast<int>(file_));
  file_ = -1;
  if (!temporary_.empty()) ::unlink(temporary_.c_str());
  temporary_.clear();
  interruptedFile[0] = '\0';
}

}  // namespace strumio::tool
