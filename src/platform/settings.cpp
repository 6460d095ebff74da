/*
 * Reads settings as numbers or text on top of ReadTextSetting, with fallbacks for callers that
 * cannot handle a failure. ReadIntSetting passes a failed read's status on and adds its own for
 * text that is no number; the two functions with a fallback turn any failure into it, and report
 * some of them on stderr once per process.
 */
#include "platform/settings.h"

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <limits>
#include <mutex>
#include <set>

namespace strumio::platform {

namespace {

void ReportOnce(const std::string& key, const std::string& text) {
  // Never destroyed: library threads may read settings while the process exits.
  static auto* lock = new std::mutex;
  static auto* reported = new std::set<std::string>;
  std::lock_guard guard(*lock);
  // insert tells whether the key is new, so later reports under it are dropped even if their text
  // differs.
  if (reported->insert(key).second) std::fprintf(stderr, "strumio: %s\n", text.c_str());
}

}  // namespace

IntSetting ReadIntSetting(const std::string& key) {
  IntSetting result;
  TextSetting text = ReadTextSetting(key);
  result.status = text.status;
  result.errorCode = text.errorCode;
  if (!text.Ok()) return result;
  int32_t value = 0;
  const char* begin = text.value.data();
  const char* end = begin + text.value.size();
  auto [stop, error] = std::from_chars(begin, end, value);
  // The whole text must be one number that fits 32 bits: "42" passes, while "42x", "+42" and
  // "3000000000" do not.
  if (text.value.empty() || error != std::errc() || stop != end) {
    result.status = SettingStatus::kNotNumber;
    result.errorCode = EINVAL;
    return result;
  }
  result.value = value;
  return result;
}

int64_t IntSettingOr(const std::string& key, int64_t fallback) {
  IntSetting setting = ReadIntSetting(key);
  if (setting.Ok()) return setting.value;
  // TextSettingOr reports under the same key, so an unreadable file gives one line however many
  // settings are asked for.
  if (setting.status == SettingStatus::kUnreadable)
    ReportOnce("\n" + SettingsPath(), "settings file " + SettingsPath() + " cannot be read");
  if (setting.status == SettingStatus::kNotNumber)
    ReportOnce(key, "setting " + key + " is not a number; using " + std::to_string(fallback));
  return fallback;
}

std::string TextSettingOr(const std::string& key, const std::string& fallback) {
  TextSetting setting = ReadTextSetting(key);
  // An empty text counts as not set and gives the fallback without a report.
  if (setting.Ok() && !setting.value.empty()) return setting.value;
  if (setting.status == SettingStatus::kUnreadable)
    ReportOnce("\n" + SettingsPath(), "settings file " + SettingsPath() + " cannot be read");
  return fallback;
}

}  // namespace strumio::platform
