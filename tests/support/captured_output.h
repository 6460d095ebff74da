#pragma once

#include <filesystem>
#include <string>

#include "platform/console.h"
#include "support/temp_dir.h"

namespace strumio::test {

// Sends the process's standard output or error to a file for the object's life: the C
// descriptor and, on Windows, the Win32 standard handle too, so writes through either
// land there. Restores the stream on destruction.
class CapturedOutput {
 public:
  explicit CapturedOutput(platform::StandardStream stream);
  ~CapturedOutput();
  CapturedOutput(const CapturedOutput&) = delete;
  CapturedOutput& operator=(const CapturedOutput&) = delete;

  // What was written so far.
  std::string Text() const;

 private:
  platform::StandardStream stream_;
  TempDir dir_{"captured"};
  std::filesystem::path file_;
  int saved_ = -1;
};

}  // namespace strumio::test
