#pragma once

#include <string>
#include <utility>

namespace strumio::platform {

// A shared library loaded at run time (dlopen, LoadLibraryExW) and the addresses of its
// exported symbols. Unloaded in the destructor; move-only.
class SharedLibrary {
 public:
  SharedLibrary() = default;
  SharedLibrary(SharedLibrary&& other) noexcept
      : handle_(std::exchange(other.handle_, nullptr)), error_(std::move(other.error_)) {}
  SharedLibrary& operator=(SharedLibrary&& other) noexcept {
    if (this != &other) {
      Close();
      handle_ = std::exchange(other.handle_, nullptr);
      error_ = std::move(other.error_);
    }
    return *this;
  }
  SharedLibrary(const SharedLibrary&) = delete;
  SharedLibrary& operator=(const SharedLibrary&) = delete;
  ~SharedLibrary() { Close(); }

  // Loads the library at path (UTF-8), resolving every symbol now; on Windows the
  // libraries it needs are looked for in its own folder first. Check Loaded(), and
  // Error() for why not.
  static SharedLibrary Open(const std::string& path);

  bool Loaded() const { return handle_ != nullptr; }
  // The system's reason for the last failure, as text.
  const std::string& Error() const { return error_; }
  // The exported symbol's address, or null (with Error() set) when there is none.
  void* Symbol(const char* name);
  template <typename Function>
  Function Find(const char* name) {
    return reinterpret_cast<Function>(Symbol(name));
  }

 private:
  void Close();

  void* handle_ = nullptr;
  std::string error_;
};

}  // namespace strumio::platform
