/*
 * Puts a set of settings where the library reads them and takes them away again on destruction. On
 * Windows they become registry values under the machine's keys; elsewhere they are lines of a
 * temporary file that STRUMIO_CONFIG names. Both places are shared by the whole process, so
 * overlapping objects disturb each other.
 */
#include "support/settings_override.h"

#include <cstdlib>
#include <stdexcept>
#ifdef _WIN32
#include <windows.h>

#include "platform/settings.h"
#include "platform/win32_text.h"
#endif

#include "support/temp_dir.h"

namespace strumio::test {

#ifdef _WIN32
namespace {
void DeleteSettingsKeys() {
  ::RegDeleteTreeW(HKEY_LOCAL_MACHINE, platform::kLibraryKey);
  ::RegDeleteTreeW(HKEY_LOCAL_MACHINE, platform::kDebugKey);
}
}  // namespace

// The keys are the machine's: what was there before is not kept (test prefixes only).
// Each value goes to the key the library reads it from.
SettingsOverride::SettingsOverride(const std::map<std::string, std::string>& values) {
  // Clears values left by an earlier run, which would otherwise mix with the new ones.
  DeleteSettingsKeys();
  for (const auto& [name, value] : values) {
    HKEY key = nullptr;
    if (::RegCreateKeyExW(HKEY_LOCAL_MACHINE, platform::SettingsKeyOf(name), 0, nullptr, 0,
                          KEY_ALL_ACCESS, nullptr, &key, nullptr) != ERROR_SUCCESS)
      throw std::runtime_error("cannot create the settings key");
    // The size passed below is in bytes and includes the final null: "on" takes (2 + 1) * 2 = 6.
    const std::wstring text = platform::Wide(value);
    ::RegSetValueExW(key, platform::Wide(name).c_str(), 0, REG_SZ,
                     reinterpret_cast<const BYTE*>(text.c_str()),
                     static_cast<DWORD>((text.size() + 1) * sizeof(wchar_t)));
    ::RegCloseKey(key);
  }
}

SettingsOverride::~SettingsOverride() { DeleteSettingsKeys(); }
#else
SettingsOverride::SettingsOverride(const std::map<std::string, std::string>& values)
    : dir_(std::make_unique<TempDir>("settings")) {
  std::string text;
  for (const auto& [name, value] : values) text += name + " = " + value + "\n";
  if (const char* before = std::getenv("STRUMIO_CONFIG")) {
    // Copied, because the setenv below may invalidate the pointer from getenv.
    previous_ = before;
    hadPrevious_ = true;
  }
  ::setenv("STRUMIO_CONFIG", dir_->WriteFile("strumio.conf", text).c_str(), 1);
}

SettingsOverride::~SettingsOverride() {
  // The flag tells an unset variable from one set to an empty string. dir_ is removed after this
  // body, when the variable no longer names its file.
  if (hadPrevious_)
    ::setenv("STRUMIO_CONFIG", previous_.c_str(), 1);
  else
    ::unsetenv("STRUMIO_CONFIG");
}
#endif

}  // namespace strumio::test
