#pragma once

// What the host program needs from the operating system, in one form for Linux
// (host_system_posix.cpp) and one for Windows (host_system_win32.cpp). Texts are UTF-8 on
// both.

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

namespace strumio::tool {

// The command line as UTF-8 words (Windows hands main() the ANSI code page's).
std::vector<std::string> CommandLineWords(int argc, char** argv);

// A loaded shared library: null with the reason in error when it cannot be loaded.
void* OpenLibrary(const std::string& path, std::string& error);
void* LibrarySymbol(void* library, const char* name);
// The library next to this program's build (Linux), strumio.dll in this program's folder
// (Windows).
std::string DefaultLibraryPath();
// How the help text names the library and its loader.
extern const char* const kLibraryName;

bool IsTerminal(std::FILE* stream);

// From this call on, Ctrl-C (SIGINT) and a termination request (SIGTERM) no longer end the
// program but are taken by WaitForInterrupt. Call it before the library starts threads.
void HoldInterrupts();
// True when an interrupt came within the time.
bool WaitForInterrupt(std::chrono::milliseconds timeout);

// The calling thread is the library's request thread whose end the program awaits: Arm()
// on it, then Wait() on another thread for it to end (its report queued).
class ThreadEndWatch {
 public:
  void Arm();
  // True when the armed thread ended within the time.
  bool Wait(std::chrono::milliseconds timeout);
};

// The system's text of an error code that Write or Commit reported.
std::string ErrorText(int code);

// A path from UTF-8 text, and back.
std::filesystem::path PathOf(const std::string& text);
std::string TextOf(const std::filesystem::path& path);

std::string HostName();

// The body goes to a hidden file beside its destination and takes the destination's
// name only when complete. An interrupt while the file is open removes it.
class OutputFile {
 public:
  explicit OutputFile(std::string destination) : destination_(std::move(destination)) {}
  ~OutputFile() { Discard(); }
  OutputFile(const OutputFile&) = delete;
  OutputFile& operator=(const OutputFile&) = delete;

  const std::string& Destination() const { return destination_; }

  // False with the reason printed.
  bool Create();
  // All bytes, or false with the error code. May run on any one thread at a time.
  bool Write(const char* bytes, size_t count, int& error);
  // 0, or the error code of the failed close or rename.
  int Commit();
  void Discard();

 private:
  std::string destination_;
  std::string temporary_;
  // A descriptor (Linux) or a HANDLE (Windows), -1 when none is open.
  intptr_t file_ = -1;
};

}  // namespace strumio::tool
