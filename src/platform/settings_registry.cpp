#include <windows.h>

#include <vector>

#include "platform/settings.h"
#include "platform/win32_text.h"

namespace strumio::platform {

namespace {

// The two keys the library reads (a 32-bit library on a 64-bit system sees the 32-bit
// view of each, as the system hands it out).
LSTATUS OpenSettings(const wchar_t* name, HKEY& key) {
  return ::RegOpenKeyExW(HKEY_LOCAL_MACHINE, name, 0, KEY_QUERY_VALUE, &key);
}

}  // namespace

const wchar_t* SettingsKeyOf(const std::string& name) {
  return name == "kivnetDebug" ? kDebugKey : kLibraryKey;
}

std::string SettingsPath() {
  HKEY key;
  if (OpenSettings(kLibraryKey, key) != ERROR_SUCCESS) return {};
  ::RegCloseKey(key);
  return "HKEY_LOCAL_MACHINE\\" + Narrow(kLibraryKey);
}

// Text values as they stand; a number (REG_DWORD) as its decimal text, which
// ReadIntSetting reads back like any other.
TextSetting ReadTextSetting(const std::string& name) {
  TextSetting result;
  HKEY key;
  LSTATUS opened = OpenSettings(SettingsKeyOf(name), key);
  if (opened == ERROR_FILE_NOT_FOUND) return result;
  if (opened != ERROR_SUCCESS) {
    result.status = SettingStatus::kUnreadable;
    result.errorCode = static_cast<int>(opened);
    return result;
  }
  std::wstring wideName = Wide(name);
  DWORD type = 0;
  DWORD size = 0;
  LSTATUS status = ::RegQueryValueExW(key, wideName.c_str(), nullptr, &type, nullptr, &size);
  std::vector<BYTE> data(size + sizeof(wchar_t));
  if (status == ERROR_SUCCESS)
    status = ::RegQueryValueExW(key, wideName.c_str(), nullptr, &type, data.data(), &size);
  ::RegCloseKey(key);
  result.status = SettingStatus::kMissing;
  if (status != ERROR_SUCCESS) return result;
  if (type == REG_DWORD && size == sizeof(DWORD)) {
    DWORD value;
    memcpy(&value, data.data(), sizeof value);
    result.value = std::to_string(static_cast<int32_t>(value));
  } else if (type == REG_SZ || type == REG_EXPAND_SZ) {
    std::wstring text(reinterpret_cast<const wchar_t*>(data.data()), size / sizeof(wchar_t));
    while (!text.empty() && text.back() == L'\0') text.pop_back();
    result.value = Narrow(text);
  } else {
    return result;  // a type the library never stores there
  }
  result.status = SettingStatus::kOk;
  return result;
}

}  // namespace strumio::platform
