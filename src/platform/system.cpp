/*
 * Answers the platform layer's questions about time, threads, paths and disk space with direct
 * Linux calls. The functions keep no state between calls. Folder lookups build on each other: the
 * data folder comes from the environment and falls back to the executable's folder, which is cut
 * from the /proc/self/exe link.
 */
#include "platform/system.h"

#include <pthread.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <ctime>

#ifndef STRUMIO_VERSION_TEXT
#define STRUMIO_VERSION_TEXT ""
#endif

namespace strumio::platform {

uint32_t TickCount() {
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  uint64_t ms = static_cast<uint64_t>(now.tv_sec) * 1000u + static_cast<uint64_t>(now.tv_nsec) / 1000000u;
  return static_cast<uint32_t>(ms);
}

uint32_t CurrentThreadId() { return static_cast<uint32_t>(::gettid()); }

uint32_t CurrentProcessId() { return static_cast<uint32_t>(::getpid()); }

// The kernel's limit is 16 bytes with the terminator; a longer name would be refused, not
// shortened.
void SetCurrentThreadName(const std::string& name) {
  ::pthread_setname_np(::pthread_self(), name.substr(0, 15).c_str());
}

void SleepMs(uint32_t ms) {
  timespec left{static_cast<time_t>(ms / 1000), static_cast<long>(ms % 1000) * 1000000L};
  // nanosleep writes the unslept time back into left, so a signal resumes the wait instead of
  // restarting it.
  while (::nanosleep(&left, &left) != 0 && errno == EINTR) {
  }
}

std::string ExecutablePath() {
  char buffer[PATH_MAX];
  ssize_t n = ::readlink("/proc/self/exe", buffer, sizeof buffer - 1);
  if (n <= 0) return {};
  return std::string(buffer, static_cast<size_t>(n));
}

std::string ExecutableFolder() {
  std::string path = ExecutablePath();
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? std::string("./") : path.substr(0, slash + 1);
}

std::string AppDataFolder() {
  const char* xdg = std::getenv("XDG_DATA_HOME");
  if (xdg && xdg[0] == '/') return std::string(xdg) + "/Tarnwick/";
  const char* home = std::getenv("HOME");
  if (home && home[0] == '/') return std::string(home) + "/.local/share/Tarnwick/";
  return ExecutableFolder();
}

bool CreateFolder(const std::string& path) {
  if (path.empty()) return false;
  // Searching from index 1 skips a leading slash: "/a/b" makes "/a", then at npos the whole
  // "/a/b".
  for (size_t at = path.find('/', 1);; at = path.find('/', at + 1)) {
    std::string prefix = path.substr(0, at);
    if (!prefix.empty() && ::mkdir(prefix.c_str(), 0755) != 0 && errno != EEXIST) return false;
    if (at == std::string::npos) break;
  }
  // EEXIST also comes back for a plain file, so only this check proves a folder.
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::optional<uint64_t> FreeDiskSpace(const std::string& path) {
  struct statvfs st{};
  if (::statvfs(path.c_str(), &st) != 0) return std::nullopt;
  // Widened before multiplying, so a 32-bit block count cannot overflow.
  return static_cast<uint64_t>(st.f_bavail) * st.f_frsize;
}

std::string HostPathText(const char* text) { return text ? text : ""; }

std::string VersionText() { return STRUMIO_VERSION_TEXT; }

}  // namespace strumio::platform
