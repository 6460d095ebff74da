#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace strumio::platform {

// The settings file: `key = value` lines, '#' starts a comment, the last line of a key
// wins. It is looked up, at every read, as $STRUMIO_CONFIG, then
// $XDG_CONFIG_HOME/strumio/strumio.conf (or ~/.config/strumio/strumio.conf), then
// /etc/strumio.conf; the first that exists is used.
enum class SettingStatus {
  kOk,
  kNoFile,      // no settings file exists
  kUnreadable,  // the file exists but cannot be read (errorCode holds errno)
  kMissing,     // the file has no such key
  kNotNumber,   // the value is not a decimal number in range (errorCode is EINVAL)
};

struct IntSetting {
  SettingStatus status = SettingStatus::kNoFile;
  int64_t value = 0;
  int errorCode = 0;
  bool Ok() const { return status == SettingStatus::kOk; }
};

struct TextSetting {
  SettingStatus status = SettingStatus::kNoFile;
  std::string value;
  int errorCode = 0;
  bool Ok() const { return status == SettingStatus::kOk; }
};

// The path of the settings file in use, or empty when none exists.
std::string SettingsPath();

#ifdef _WIN32
// The key under HKEY_LOCAL_MACHINE that holds a setting: the tree overlay's debug switch
// has a key of its own, every other setting the library's key.
const wchar_t* SettingsKeyOf(const std::string& name);
inline constexpr const wchar_t* kLibraryKey = L"SOFTWARE\\Tarnwick\\Brumby";
inline constexpr const wchar_t* kDebugKey = L"Software\\Quillon R&D";
#endif

TextSetting ReadTextSetting(const std::string& key);
// A 32-bit signed decimal number.
IntSetting ReadIntSetting(const std::string& key);

// The value, or the fallback when it is missing or invalid. An unreadable file or a value
// that is not a number is reported once per key on stderr.
int64_t IntSettingOr(const std::string& key, int64_t fallback);
std::string TextSettingOr(const std::string& key, const std::string& fallback);

}  // namespace strumio::platform
