/*
 * Looks up one setting by reading the settings file from scratch. ReadTextSetting asks
 * SettingsPath for the file, loads it whole through ReadFile and scans it line by line. Nothing is
 * kept between calls, so an edit shows at the next read.
 */
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <sstream>

#include "platform/settings.h"

namespace strumio::platform {

namespace {

bool Exists(const std::string& path) {
  struct stat st {};
  return !path.empty() && ::stat(path.c_str(), &st) == 0;
}

std::string Trim(const std::string& text) {
  const char* space = " \t\r\n";
  size_t begin = text.find_first_not_of(space);
  if (begin == std::string::npos) return {};
  size_t end = text.find_last_not_of(space);
  return text.substr(begin, end - begin + 1);
}

// Reads the whole file; errno of the failure otherwise.
bool ReadFile(const std::string& path, std::string& content, int& error) {
  FILE* file = std::fopen(path.c_str(), "re");
  if (!file) {
    error = errno;
    return false;
  }
  char buffer[4096];
  size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, file)) > 0) content.append(buffer, n);
  // A read error with errno at zero still has to yield a non-zero code, or the failure would pass
  // for success.
  error = std::ferror(file) ? (errno ? errno : EIO) : 0;
  std::fclose(file);
  return error == 0;
}

}  // namespace

std::string SettingsPath() {
  if (const char* path = std::getenv("STRUMIO_CONFIG"); path && *path && Exists(path)) return path;
  std::string user;
  // Relative values are ignored. An absolute XDG_CONFIG_HOME rules out HOME even when no file lies
  // under it; the search then goes on to /etc.
  if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg && xdg[0] == '/')
    user = std::string(xdg) + "/strumio/strumio.conf";
  else if (const char* home = std::getenv("HOME"); home && home[0] == '/')
    user = std::string(home) + "/.config/strumio/strumio.conf";
  if (Exists(user)) return user;
  if (Exists("/etc/strumio.conf")) return "/etc/strumio.conf";
  return {};
}

TextSetting ReadTextSetting(const std::string& key) {
  TextSetting result;
  const std::string path = SettingsPath();
  if (path.empty()) return result;
  std::string content;
  if (!ReadFile(path, content, result.errorCode)) {
    result.status = SettingStatus::kUnreadable;
    return result;
  }
  result.status = SettingStatus::kMissing;
  std::istringstream lines(content);
  std::string line;
  while (std::getline(lines, line)) {
    // The cut applies inside values too: "k = a#b" yields "a", and "k = #b" yields an empty value
    // with kOk.
    line = line.substr(0, line.find('#'));
    size_t equals = line.find('=');
    if (equals == std::string::npos || Trim(line.substr(0, equals)) != key) continue;
    result.value = Trim(line.substr(equals + 1));
    result.status = SettingStatus::kOk;
  }
  return result;
}

}  // namespace strumio::platform
