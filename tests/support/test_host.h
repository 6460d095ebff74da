#pragma once

#include <filesystem>
#include <optional>
#include <string>

// What a test sets on the host for its run: settings, file times, the environment.

namespace strumio::test {

// The settings one test runs with, gone again at its end: on Linux a settings file in
// folder named by $STRUMIO_CONFIG (restored afterwards), on Windows the values in the
// library's registry keys.
class ScopedSettings {
 public:
  explicit ScopedSettings(std::filesystem::path folder);
  ~ScopedSettings();
  ScopedSettings(const ScopedSettings&) = delete;
  ScopedSettings& operator=(const ScopedSettings&) = delete;

  // Replaces every setting by these "key = value" lines.
  void Set(const std::string& lines);

 private:
  std::filesystem::path file_;
  std::optional<std::string> before_;
};

// Gives the file at path this access time, in seconds since 1970; false on failure.
bool SetAccessTime(const std::filesystem::path& path, int64_t unixSeconds);

// Sets or (value empty) removes an environment variable of this process.
void SetEnvironment(const std::string& name, const std::string& value);

}  // namespace strumio::test
