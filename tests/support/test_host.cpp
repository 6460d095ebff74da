/*
 * Hides differences between Windows and POSIX behind three helpers, for a file's access time,
 * environment variables and detecting Wine.
 */
#include "support/test_host.h"

#include <cstdlib>

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/stat.h>
#endif

namespace strumio::test {

bool SetAccessTime(const std::filesystem::path& path, int64_t unixSeconds) {
#ifdef _WIN32
  // Asks only for the right to change attributes and shares everything, so files that others hold
  // open can usually be changed too.
  const HANDLE file = ::CreateFileW(path.wstring().c_str(), FILE_WRITE_ATTRIBUTES,
                                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                    OPEN_EXISTING, 0, nullptr);
  if (file == INVALID_HANDLE_VALUE) return false;
  // FILETIME counts steps of 100 nanoseconds, 10000000 to the second, so 1 gives
  // 116444736010000000.
  const uint64_t ticks = static_cast<uint64_t>(unixSeconds) * 10000000 + 116444736000000000ULL;
  FILETIME at{static_cast<DWORD>(ticks), static_cast<DWORD>(ticks >> 32)};
  const bool done = ::SetFileTime(file, nullptr, &at, nullptr) != 0;
  ::CloseHandle(file);
  return done;
#else
  // UTIME_OMIT leaves the modification time as it is.
  const timespec times[2] = {{static_cast<time_t>(unixSeconds), 0}, {0, UTIME_OMIT}};
  return ::utimensat(AT_FDCWD, path.c_str(), times, 0) == 0;
#endif
}

void SetEnvironment(const std::string& name, const std::string& value) {
#ifdef _WIN32
  ::_putenv_s(name.c_str(), value.c_str());
#else
  // An empty value removes the variable, which is also what _putenv_s does on Windows.
  if (value.empty()) {
    ::unsetenv(name.c_str());
  } else {
    ::setenv(name.c_str(), value.c_str(), 1);
  }
#endif
}

bool UnderWine() {
#ifdef _WIN32
  // ntdll is loaded in every Windows process, so its handle is just looked up and needs no
  // release.
  const HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
  return ntdll && ::GetProcAddress(ntdll, "wine_get_version") != nullptr;
#else
  return false;
#endif
}

}  // namespace strumio::test
