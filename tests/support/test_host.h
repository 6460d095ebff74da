#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

// What a test sets on the host for its run: file times, the environment.

namespace strumio::test {

// Gives the file at path this access time, in seconds since 1970; false on failure.
bool SetAccessTime(const std::filesystem::path& path, int64_t unixSeconds);

// Sets or (value empty) removes an environment variable of this process.
void SetEnvironment(const std::string& name, const std::string& value);

// True in a Windows build run by Wine, whose emulation differs from Windows in places.
bool UnderWine();

}  // namespace strumio::test
