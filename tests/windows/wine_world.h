#pragma once

// Windows programs under Wine among Linux ones on loopback: a tracker whose settings the
// Linux programs read from a file and the Windows ones from the registry key the library
// reads there. For the loopback test and the Wine benchmarks, which name the programs
// through STRUMIO_WINE and STRUMIO_WINDOWS_TOOL.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "support/child_process.h"
#include "support/temp_dir.h"
#include "support/tracker_process.h"

namespace strumio::test {

// The Windows name of a Linux path: Wine's drive Z: is the Linux root.
std::string WinePath(const std::filesystem::path& path);

// The exit status of a finished child, -1 when it did not end or ended by a signal.
int ExitCode(const std::optional<int>& status);

// Whether file holds text within the time, looked at five times a second.
bool WaitForText(const std::filesystem::path& file, const std::string& text,
                 std::chrono::seconds limit);

class WineWorld {
 public:
  WineWorld();
  ::testing::AssertionResult Start();
  ~WineWorld();

  const std::filesystem::path& Root() const { return dir_.Path(); }
  // Where the tracker keeps what it was told, reports included.
  std::filesystem::path Database() const { return dir_.Path() / "tracker.db"; }
  TrackerProcess& Tracker() { return tracker_; }
  const std::string& Wine() const { return wine_; }

  // Starts a Windows program (strumio.exe when program is empty) with arguments and
  // "NAME=value" environment entries; its output goes to output.
  bool StartWindowsProgram(ChildProcess& child, const std::string& program,
                           const std::vector<std::string>& arguments,
                           const std::filesystem::path& output,
                           std::vector<std::string> environment = {});
  bool StartWindowsTool(ChildProcess& child, const std::vector<std::string>& arguments,
                        const std::filesystem::path& output,
                        std::vector<std::string> environment = {}) {
    return StartWindowsProgram(child, "", arguments, output, std::move(environment));
  }
  // Sets a number among the library's settings in the prefix's registry.
  bool SetSetting(const std::string& name, uint32_t value);
  // Starts the Linux strumio with the world's settings.
  bool StartLinuxTool(ChildProcess& child, const std::vector<std::string>& arguments,
                      const std::filesystem::path& output);

 private:
  // A Wine program such as reg, to its end: its exit status.
  int RunWine(const std::vector<std::string>& arguments);

  std::string wine_;
  std::string windowsTool_;
  TempDir dir_{"strumio-windows"};
  TrackerProcess tracker_;
};

}  // namespace strumio::test
