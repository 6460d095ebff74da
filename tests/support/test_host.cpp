#include "support/test_host.h"

#include <cstdlib>
#include <fstream>
#include <sstream>

#ifdef _WIN32
#include <windows.h>

#include "platform/win32_text.h"
#else
#include <fcntl.h>
#include <sys/stat.h>
#endif

namespace strumio::test {

namespace {

#ifdef _WIN32
// Both keys the library reads from: each value is written to both, so the fixture needs no
// copy of which name lives where.
const wchar_t* const kKeys[] = {L"Software\\Quillon R&D", L"SOFTWARE\\Tarnwick\\Brumby"};

void ClearKeys() {
  for (const wchar_t* key : kKeys) ::RegDeleteTreeW(HKEY_LOCAL_MACHINE, key);
}

std::string Trimmed(const std::string& text) {
  const size_t first = text.find_first_not_of(" \t\r");
  if (first == std::string::npos) return {};
  return text.substr(first, text.find_last_not_of(" \t\r") - first + 1);
}

// A decimal number as a 32-bit value, as the settings are stored; anything else as text.
void WriteValue(HKEY key, const std::string& name, const std::string& value) {
  const std::wstring wideName = platform::Wide(name);
  char* end = nullptr;
  const long number = std::strtol(value.c_str(), &end, 10);
  if (!value.empty() && *end == '\0') {
    const DWORD word = static_cast<DWORD>(number);
    ::RegSetValueExW(key, wideName.c_str(), 0, REG_DWORD, reinterpret_cast<const BYTE*>(&word),
                     sizeof word);
    return;
  }
  const std::wstring text = platform::Wide(value);
  ::RegSetValueExW(key, wideName.c_str(), 0, REG_SZ, reinterpret_cast<const BYTE*>(text.c_str()),
                   static_cast<DWORD>((text.size() + 1) * sizeof(wchar_t)));
}
#endif

}  // namespace

ScopedSettings::ScopedSettings(std::filesystem::path folder)
    : file_(std::move(folder) / "strumio.conf") {
  if (const char* old = std::getenv("STRUMIO_CONFIG")) before_ = old;
  Set("");
}

ScopedSettings::~ScopedSettings() {
#ifdef _WIN32
  ClearKeys();
#endif
  SetEnvironment("STRUMIO_CONFIG", before_.value_or(""));
}

void ScopedSettings::Set(const std::string& lines) {
#ifdef _WIN32
  ClearKeys();
  std::istringstream in(lines);
  std::string line;
  while (std::getline(in, line)) {
    const size_t equals = line.find('=');
    if (equals == std::string::npos) continue;
    for (const wchar_t* name : kKeys) {
      HKEY key = nullptr;
      if (::RegCreateKeyExW(HKEY_LOCAL_MACHINE, name, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key,
                            nullptr) != ERROR_SUCCESS)
        continue;
      WriteValue(key, Trimmed(line.substr(0, equals)), Trimmed(line.substr(equals + 1)));
      ::RegCloseKey(key);
    }
  }
#else
  std::ofstream(file_) << lines;
  SetEnvironment("STRUMIO_CONFIG", file_.string());
#endif
}

bool SetAccessTime(const std::filesystem::path& path, int64_t unixSeconds) {
#ifdef _WIN32
  const HANDLE file = ::CreateFileW(path.wstring().c_str(), FILE_WRITE_ATTRIBUTES,
                                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                    nullptr, OPEN_EXISTING, 0, nullptr);
  if (file == INVALID_HANDLE_VALUE) return false;
  const uint64_t ticks = static_cast<uint64_t>(unixSeconds) * 10000000 + 116444736000000000ULL;
  FILETIME at{static_cast<DWORD>(ticks), static_cast<DWORD>(ticks >> 32)};
  const bool done = ::SetFileTime(file, nullptr, &at, nullptr) != 0;
  ::CloseHandle(file);
  return done;
#else
  const timespec times[2] = {{static_cast<time_t>(unixSeconds), 0}, {0, UTIME_OMIT}};
  return ::utimensat(AT_FDCWD, path.c_str(), times, 0) == 0;
#endif
}

void SetEnvironment(const std::string& name, const std::string& value) {
#ifdef _WIN32
  ::_putenv_s(name.c_str(), value.c_str());
#else
  if (value.empty()) {
    ::unsetenv(name.c_str());
  } else {
    ::setenv(name.c_str(), value.c_str(), 1);
  }
#endif
}

}  // namespace strumio::test
