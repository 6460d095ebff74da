#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace strumio::test {

// A fresh directory under $TMPDIR (or /tmp), removed with everything in it on
// destruction.
class TempDir {
 public:
  // Throws std::system_error when no directory can be made.
  explicit TempDir(std::string_view prefix = "strumio");
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& Path() const { return path_; }

  // Writes bytes to the file at relative (parent directories made as needed), replacing
  // it; returns the file's full path. Throws std::system_error on failure.
  std::filesystem::path WriteFile(const std::filesystem::path& relative,
                                  std::string_view bytes) const;

 private:
  std::filesystem::path path_;
};

// The whole content of a file, empty when it cannot be read.
std::string ReadText(const std::filesystem::path& path);

}  // namespace strumio::test
