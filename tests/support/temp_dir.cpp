/*
 * Creates a uniquely named directory, writes files into it and deletes the whole tree when the
 * object goes.
 */
#include "support/temp_dir.h"

#include <stdlib.h>
#ifdef _WIN32
#include <process.h>

#include <atomic>
#endif

#include <cerrno>
#include <fstream>
#include <sstream>
#include <string>
#include <system_error>

namespace strumio::test {

#ifdef _WIN32
// No mkdtemp: a name of the process and a counter, taken by whoever creates it first.
TempDir::TempDir(std::string_view prefix) {
  // Shared by all objects of the process, so each attempt gets a new number: prefix "settings" in
  // process 42 gives settings-42-0, then settings-42-1.
  static std::atomic<unsigned> counter{0};
  const auto base = std::filesystem::temp_directory_path();
  for (int attempt = 0; attempt < 1000; ++attempt) {
    auto candidate = base / (std::string(prefix) + "-" + std::to_string(::_getpid()) + "-" +
                             std::to_string(counter++));
    std::error_code error;
    // Returns false when the directory already exists, for instance left by an earlier process
    // with the same number; the loop then tries the next name.
    if (std::filesystem::create_directory(candidate, error)) {
      path_ = candidate;
      return;
    }
  }
  throw std::system_error(EEXIST, std::generic_category(), "temporary directory");
}
#else
TempDir::TempDir(std::string_view prefix) {
  const char* base = std::getenv("TMPDIR");
  std::string pattern = (base != nullptr && *base != '\0') ? base : "/tmp";
  pattern += "/";
  pattern += prefix;
  pattern += "-XXXXXX";
  // Replaces the six X characters in place, so pattern holds the real name afterwards.
  if (::mkdtemp(pattern.data()) == nullptr) {
    throw std::system_error(errno, std::generic_category(), "mkdtemp " + pattern);
  }
  path_ = pattern;
}
#endif

TempDir::~TempDir() {
  // A destructor must not throw, so a failed removal is ignored.
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

std::filesystem::path TempDir::WriteFile(const std::filesystem::path& relative,
                                         std::string_view bytes) const {
  // An absolute argument would replace path_ altogether, so it has to be relative.
  const std::filesystem::path full = path_ / relative;
  std::filesystem::create_directories(full.parent_path());
  std::ofstream out(full, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  // Closed before the check, since buffered bytes may only fail when they are flushed here.
  out.close();
  if (!out) throw std::system_error(EIO, std::generic_category(), "write " + full.string());
  return full;
}

std::string ReadText(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

}  // namespace strumio::test
