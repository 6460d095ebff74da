/*
 * Implements the host program's system calls for POSIX: paths and texts, the watch for a thread's
 * end, and the output file. An OutputFile goes from Create through Write to either Commit or
 * KeepOrDiscard, and its destructor closes what is still open. Create also copies the part file's
 * name and descriptor into globals, which the signal handler reads and Close and Commit clear. The
 * thread watch shares one process-wide flag, so it follows one request thread at a time.
 */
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
      // Set under the lock so that a waiter cannot miss the change between testing the flag and
      // going to sleep.
      std::lock_guard guard(threadEnd.lock);
      threadEnd.ended = true;
    }
    threadEnd.changed.notify_all();
  }
};
thread_local ThreadEndMark threadEndMark;

}  // namespace

void ThreadEndWatch::Arm() { threadEndMark.armed = true; }

// The flag stays true after a successful Wait, so without this call the next Wait would return at
// once.
void ThreadEndWatch::Reset() {
  std::lock_guard guard(threadEnd.lock);
  threadEnd.ended = false;
}

bool ThreadEndWatch::Wait(std::chrono::milliseconds timeout) {
  std::unique_lock guard(threadEnd.lock);
  // The predicate makes a thread that ended before the call count, and ignores spurious wakeups.
  return threadEnd.changed.wait_for(guard, timeout, [] { return threadEnd.ended; });
}

std::string ErrorText(int code) { return std::strerror(code); }

std::filesystem::path PathOf(const std::string& text) { return text; }
std::string TextOf(const std::filesystem::path& path) { return path.string(); }
std::optional<std::string> LibraryPathText(const std::string& text) { return text; }

std::string HostName() {
  // One byte less is offered than the zeroed buffer holds, so a cut name still ends in a zero.
  char host[256] = {};
  ::gethostname(host, sizeof host - 1);
  return host;
}

namespace {

// What an interrupt must know of the part file. Fixed buffers, since the signal handler
// may read nothing else.
char interruptedPart[PATH_MAX];
char interruptedMessage[PATH_MAX + 128];
volatile sig_atomic_t interruptedFd = -1;

// Removes an empty part file, or else says where the bytes are kept. An empty name means there is
// no part file to handle. Restoring the default action and raising the signal again makes the
// process end by that signal, which its parent can see.
void KeepAndDie(int signal) {
  if (interruptedPart[0] != '\0') {
    struct stat held {};
    if (interruptedFd >= 0 && ::fstat(interruptedFd, &held) == 0 && held.st_size == 0) {
      ::unlink(interruptedPart);
    } else {
      [[maybe_unused]] ssize_t n = ::write(2, interruptedMessage, std::strlen(interruptedMessage));
    }
  }
  std::signal(signal, SIG_DFL);
  std::raise(signal);
}

bool SameFile(int a, int b) {
  struct stat first {}, second {};
  return ::fstat(a, &first) == 0 && ::fstat(b, &second) == 0 && first.st_dev == second.st_dev &&
         first.st_ino == second.st_ino;
}

}  // namespace

bool OutputFile::Create(bool resume, uint64_t* kept) {
  *kept = 0;
  struct stat existing {};
  // lstat looks at a link itself, not its target, so a link counts as not regular and is written
  // in place.
  const bool exists = ::lstat(destination_.c_str(), &existing) == 0;
  direct_ = destination_ == "-" || (exists && !S_ISREG(existing.st_mode));
  int fd = -1;
  if (destination_ == "-") {
    // A duplicate numbered 3 or higher, so closing file_ later leaves descriptor 1 open.
    fd = ::fcntl(1, F_DUPFD_CLOEXEC, 3);
  } else if (direct_) {
    fd = ::open(destination_.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
  } else {
    const std::string part = PartPath();
    // The >= leaves room for the terminating zero, which the strcpy below relies on.
    if (part.size() >= sizeof interruptedPart) {
      std::fprintf(stderr, "strumio: the path %s is too long\n", destination_.c_str());
      return false;
    }
    // Never through a link someone else put there.
    fd = ::open(part.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC | (resume ? 0 : O_TRUNC),
                0666);
    if (fd >= 0 && resume) {
      // The seek gives the count of kept bytes and also places the next write after them.
      const off_t end = ::lseek(fd, 0, SEEK_END);
      *kept = end > 0 ? static_cast<uint64_t>(end) : 0;
    }
    if (fd >= 0) {
      std::strcpy(interruptedPart, part.c_str());
      std::snprintf(interruptedMessage, sizeof interruptedMessage,
                    "\nstrumio: interrupted; what came is kept in %s ('strumio fetch -c' "
                    "continues it)\n",
                    part.c_str());
      // The name, message and descriptor are in place before the handlers are installed, so the
      // first signal finds them filled.
      interruptedFd = fd;
      std::signal(SIGINT, KeepAndDie);
      std::signal(SIGTERM, KeepAndDie);
      std::signal(SIGHUP, KeepAndDie);
    }
  }
  if (fd < 0) {
    std::fprintf(stderr, "strumio: cannot write %s: %s\n",
                 direct_ ? (destination_ == "-" ? "to standard output" : destination_.c_str())
                         : PartPath().c_str(),
                 std::strerror(errno));
    return false;
  }
  // Compared by device and inode, so a path that leads to standard output, such as /dev/stdout, is
  // recognised as well as "-".
  toStandardOutput_ = SameFile(fd, 1);
  file_ = fd;
  return true;
}

bool OutputFile::Restart(int& error) {
  // Truncating does not move the file offset; without the seek, the next write would leave a gap
  // of zeros at the start.
  if (::ftruncate(static_cast<int>(file_), 0) != 0 ||
      ::lseek(static_cast<int>(file_), 0, SEEK_SET) != 0) {
    error = errno;
    return false;
  }
  return true;
}

bool OutputFile::Write(const char* bytes, size_t count, int& error) {
  while (count > 0) {
    const ssize_t written = ::write(static_cast<int>(file_), bytes, count);
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) {
      // A write of zero bytes sets no errno, so it is reported as a full disk.
      error = written < 0 ? errno : ENOSPC;
      return false;
    }
    bytes += written;
    count -= static_cast<size_t>(written);
  }
  return true;
}

// Clears the handler's view before closing, so a signal cannot act on a closed descriptor. A
// second call does nothing more.
void OutputFile::Close() {
  interruptedPart[0] = '\0';
  interruptedFd = -1;
  if (file_ >= 0) ::close(static_cast<int>(file_));
  file_ = -1;
}

int OutputFile::Commit() {
  interruptedPart[0] = '\0';
  int error = 0;
  if (::close(static_cast<int>(file_)) != 0) error = errno;
  file_ = -1;
  // The rename waits for a clean close, since close can report a late write error; the existing
  // destination then stays untouched.
  if (error == 0 && !direct_ && ::rename(PartPath().c_str(), destination_.c_str()) != 0)
    error = errno;
  return error;
}

bool OutputFile::KeepOrDiscard() {
  if (file_ < 0) return false;
  struct stat held {};
  // The size has to be read before Close gives up the descriptor.
  const bool holds = ::fstat(static_cast<int>(file_), &held) == 0 && held.st_size > 0;
  Close();
  if (direct_) return false;
  if (!holds) ::unlink(PartPath().c_str());
  return holds;
}

}  // namespace strumio::tool
