/*
 * Writes text to the standard streams or a log through plain descriptors, and reads the local
 * clock. WriteStandard and OutputStream::Write both end in WriteAll, which loops until the text is
 * out or a write fails. An OutputStream owns the descriptor that Standard or NewFile gave it until
 * Close.
 */
#include "platform/console.h"

#include <fcntl.h>
#include <unistd.h>

#include <time.h>

#include <cerrno>
#include <cstdio>

namespace strumio::platform {

namespace {
int Descriptor(StandardStream stream) {
  return stream == StandardStream::kOutput ? STDOUT_FILENO : STDERR_FILENO;
}

bool WriteAll(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    // One write may take only part of the text: if 4096 of 5000 bytes go out, the next turn sends
    // the other 904.
    text.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}
}  // namespace

bool WriteStandard(StandardStream stream, std::string_view text) {
  // Whatever stdio still holds goes first, so the order of lines stays as written.
  std::fflush(stream == StandardStream::kOutput ? stdout : stderr);
  return WriteAll(Descriptor(stream), text);
}

bool IsTerminal(StandardStream stream) { return ::isatty(Descriptor(stream)) == 1; }

LocalTime LocalNow() {
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  tm local{};
  ::localtime_r(&now.tv_sec, &local);
  // tm counts years from 1900 and months from 0, so 124 and 0 become 2024 and 1.
  return {local.tm_year + 1900, local.tm_mon + 1, local.tm_mday,  local.tm_hour,
          local.tm_min,         local.tm_sec,     static_cast<int>(now.tv_nsec / 1000000)};
}

void OutputStream::Close() {
  if (handle_ != kNone) ::close(static_cast<int>(handle_));
  handle_ = kNone;
}

OutputStream OutputStream::Standard(StandardStream stream) {
  // Closing this copy leaves the process's own stream open.
  const int fd = ::fcntl(Descriptor(stream), F_DUPFD_CLOEXEC, 0);
  return fd < 0 ? OutputStream() : OutputStream(fd);
}

OutputStream OutputStream::NewFile(const std::string& path) {
  if (::access(path.c_str(), F_OK) == 0) {
    const std::string backup = path + ".bak";
    ::rename(path.c_str(), backup.c_str());
  }
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  return fd < 0 ? OutputStream() : OutputStream(fd);
}

bool OutputStream::Write(std::string_view text) const {
  return handle_ != kNone && WriteAll(static_cast<int>(handle_), text);
}

}  // namespace strumio::platform
