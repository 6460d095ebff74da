#pragma once

// What the host program needs from the operating system beyond the platform layer's
// console, interrupt and library loading helpers, in one form for Linux
// (host_system_posix.cpp) and one for Windows (host_system_win32.cpp). Texts are UTF-8 on
// both.

#include <chrono>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/console.h"
#include "platform/net.h"

namespace strumio::tool {

// The command line as UTF-8 words (Windows hands main() the ANSI code page's).
std::vector<std::string> CommandLineWords(int argc, char** argv);

// The library next to this program's build (Linux), strumio.dll in this program's folder
// (Windows).
std::string DefaultLibraryPath();

#ifdef _WIN32
#define STRUMIO_PRINTF_FORMAT gnu_printf
#else
#define STRUMIO_PRINTF_FORMAT printf
#endif

// printf to standard output or error through the console helper, after what stdio holds:
// UTF-8 paths show as written on a Windows console too.
inline void Print(strumio::platform::StandardStream stream, const char* format, ...)
    __attribute__((format(STRUMIO_PRINTF_FORMAT, 2, 3)));
inline void Print(strumio::platform::StandardStream stream, const char* format, ...) {
  va_list arguments;
  va_start(arguments, format);
  va_list again;
  va_copy(again, arguments);
  const int length = std::vsnprintf(nullptr, 0, format, arguments);
  va_end(arguments);
  if (length > 0) {
    std::string text(static_cast<size_t>(length) + 1, '\0');
    std::vsnprintf(text.data(), text.size(), format, again);
    text.pop_back();
    std::fflush(stream == strumio::platform::StandardStream::kOutput ? stdout : stderr);
    strumio::platform::WriteStandard(stream, text);
  }
  va_end(again);
}

// The calling thread is the library's request thread whose end the program awaits: Arm()
// on it, then Wait() on another thread for it to end (its report queued).
class ThreadEndWatch {
 public:
  void Arm();
  // Before the next request: forgets a thread that ended before.
  void Reset();
  // True when the armed thread ended within the time.
  bool Wait(std::chrono::milliseconds timeout);
};

// Empty when host:port accepts a TCP connection within two seconds (handed to *connected
// when given), else why not.
std::string ConnectProblem(const std::string& host, const std::string& port,
                           platform::Socket* connected);

// Empty when a file can be made in directory, else why not.
std::string WriteProblem(const std::string& directory);

// Empty when the tracker's HTTP API (the trackerHost setting) accepts a connection, else
// one line that says what sharing then lacks.
std::string TrackerProblem();

// The system's text of an error code that Write or Commit reported.
std::string ErrorText(int code);

// A path from UTF-8 text, and back.
std::filesystem::path PathOf(const std::string& text);
std::string TextOf(const std::filesystem::path& path);

// A path in the form the library's entry points take: the UTF-8 text itself on Linux, the
// system's ANSI code page on Windows; nothing when that code page cannot write it.
std::optional<std::string> LibraryPathText(const std::string& text);

std::string HostName();

// Where a fetched body goes. A regular file (or a name not yet taken) is written as
// FILE.part beside it and renamed to FILE only when complete, so an existing FILE stays
// as it was until then; an interrupted or cut fetch keeps FILE.part for a later -c. "-"
// (standard output), a FIFO, a device or a link is written in place, never replaced.
class OutputFile {
 public:
  explicit OutputFile(std::string destination) : destination_(std::move(destination)) {}
  ~OutputFile() { Close(); }
  OutputFile(const OutputFile&) = delete;
  OutputFile& operator=(const OutputFile&) = delete;

  const std::string& Destination() const { return destination_; }
  // Written in place rather than through FILE.part.
  bool Direct() const { return direct_; }
  // The body goes to this process's standard output (so its figures must not).
  bool ToStandardOutput() const { return toStandardOutput_; }
  std::string PartPath() const { return destination_ + ".part"; }

  // Opens for writing; false with the reason printed. With resume, bytes an earlier fetch
  // left in FILE.part stay and their count is in *kept (0 when there are none, or when
  // written in place).
  bool Create(bool resume, uint64_t* kept);
  // Drops what FILE.part held, for an origin that answers a continuation from the start.
  bool Restart(int& error);
  // All bytes, or false with the error code. May run on any one thread at a time.
  bool Write(const char* bytes, size_t count, int& error);
  // 0, or the error code of the failed close or rename.
  int Commit();
  // A failed fetch: FILE.part stays when it holds bytes (true then), else it goes.
  bool KeepOrDiscard();

 private:
  void Close();

  std::string destination_;
  bool direct_ = false;
  bool toStandardOutput_ = false;
  // A descriptor (Linux) or a HANDLE (Windows), -1 when none is open.
  intptr_t file_ = -1;
};

}  // namespace strumio::tool
