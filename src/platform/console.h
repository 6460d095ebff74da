#pragma once

#include <string>
#include <string_view>
#include <utility>

namespace strumio::platform {

enum class StandardStream { kOutput, kError };

// Writes every byte of text (UTF-8) to the process's standard output or error at once,
// past C's stdio buffers; false when the stream is closed or the write fails. A Windows
// console is given the text as UTF-16, so that non-ASCII text shows as written.
bool WriteStandard(StandardStream stream, std::string_view text);
// Whether the stream is an interactive terminal (a console window on Windows).
bool IsTerminal(StandardStream stream);

// The local wall-clock time, to the millisecond, for the stamps of log lines.
struct LocalTime {
  int year, month, day, hour, minute, second, millisecond;
};
LocalTime LocalNow();

// Where a log goes: a copy of a standard stream's handle, or a file of its own. Lines are
// written whole, each by one call, so lines of several threads do not interleave within a
// line. Move-only; closed in the destructor.
class OutputStream {
 public:
  OutputStream() = default;
  OutputStream(OutputStream&& other) noexcept
      : handle_(std::exchange(other.handle_, kNone)), console_(other.console_) {}
  OutputStream& operator=(OutputStream&& other) noexcept {
    if (this != &other) {
      Close();
      handle_ = std::exchange(other.handle_, kNone);
      console_ = other.console_;
    }
    return *this;
  }
  OutputStream(const OutputStream&) = delete;
  OutputStream& operator=(const OutputStream&) = delete;
  ~OutputStream() { Close(); }

  // A handle of the stream's own, not inherited by child processes.
  static OutputStream Standard(StandardStream stream);
  // A new, empty file at path (UTF-8); an existing one is kept as path + ".bak", which
  // replaces an older backup. Invalid when the file cannot be created.
  static OutputStream NewFile(const std::string& path);

  bool Valid() const { return handle_ != kNone; }
  bool Write(std::string_view text) const;

 private:
  static constexpr long kNone = -1;
  explicit OutputStream(long handle, bool console = false) : handle_(handle), console_(console) {}
  void Close();

  long handle_ = kNone;  // a descriptor on Linux, a HANDLE's value on Windows
  bool console_ = false;
};

}  // namespace strumio::platform
