/*
 * Turns a fetch's figures and header text into progress lines, addresses and numbers, with no
 * shared state between calls. HeaderValue cuts one field out of a header block, and its result has
 * the form that ResolveLocation and ParseContentRange take. Those three answer nullopt for input
 * they cannot use, so the caller decides what a missing or malformed field means. ProgressText
 * stands apart and works from byte counts and seconds alone.
 */
#include "fetch_text.h"

#include <cctype>
#include <cstdio>

namespace strumio::tool {

namespace {

std::string Mebibytes(uint64_t bytes) {
  char text[32];
  std::snprintf(text, sizeof text, "%.1f MiB", static_cast<double>(bytes) / (1 << 20));
  return text;
}

std::string Lower(std::string_view text) {
  std::string lower(text);
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return lower;
}

// Digits from at on; false when there are none or too many for 64 bits.
bool ReadNumber(std::string_view text, size_t& at, uint64_t& value) {
  const size_t begin = at;
  value = 0;
  while (at < text.size() && std::isdigit(static_cast<unsigned char>(text[at]))) {
    // Nineteen digits always fit, as 9999999999999999999 is below 2^64; a twentieth could
    // overflow, so it is refused.
    if (at - begin >= 19) return false;
    value = value * 10 + static_cast<uint64_t>(text[at++] - '0');
  }
  return at > begin;
}

}  // namespace

std::string ProgressText(uint64_t bytes, std::optional<uint64_t> total, double seconds,
                         uint64_t kept) {
  // The bytes > kept test keeps the unsigned subtraction from wrapping. With 30 MiB so far, 10 MiB
  // of it kept, and 10 seconds gone, the rate is 2.0 MiB/s.
  const double rate = seconds > 0 && bytes > kept ? (bytes - kept) / seconds : 0;
  char speed[32];
  std::snprintf(speed, sizeof speed, "%.1f MiB/s", rate / (1 << 20));
  if (!total || *total == 0) {
    char elapsed[32];
    std::snprintf(elapsed, sizeof elapsed, "%.1f s", seconds);
    return Mebibytes(bytes) + "  " + speed + "  " + elapsed;
  }
  // Capped at the total, so the share stays within 100% and *total - shown below cannot wrap when
  // more bytes arrive than announced.
  const uint64_t shown = bytes < *total ? bytes : *total;
  const int percent = static_cast<int>(shown * 100 / *total);
  std::string left = "--:-- left";
  if (rate > 0) {
    // Adding 0.5 rounds to the nearest second; 3725 seconds then shows as 1:02:05 left.
    const auto rest = static_cast<uint64_t>((*total - shown) / rate + 0.5);
    char text[32];
    if (rest >= 3600)
      std::snprintf(text, sizeof text, "%llu:%02llu:%02llu left",
                    static_cast<unsigned long long>(rest / 3600),
                    static_cast<unsigned long long>(rest / 60 % 60),
                    static_cast<unsigned long long>(rest % 60));
    else
      std::snprintf(text, sizeof text, "%llu:%02llu left",
                    static_cast<unsigned long long>(rest / 60),
                    static_cast<unsigned long long>(rest % 60));
    left = text;
  }
  return Mebibytes(shown) + " of " + Mebibytes(*total) + "  " + std::to_string(percent) + "%  " +
         speed + "  " + left;
}

std::optional<std::string> ResolveLocation(std::string_view url, std::string_view location) {
  while (!location.empty() && (location.front() == ' ' || location.front() == '\t'))
    location.remove_prefix(1);
  while (!location.empty() && (location.back() == ' ' || location.back() == '\t'))
    location.remove_suffix(1);
  if (location.empty()) return std::nullopt;
  const std::string lower = Lower(location.substr(0, 8));
  if (lower.rfind("http://", 0) == 0 || lower.rfind("https://", 0) == 0)
    return std::string(location);
  const size_t scheme = url.find("://");
  if (scheme == std::string_view::npos) return std::nullopt;
  const size_t pathStart = url.find('/', scheme + 3);
  const std::string_view origin = url.substr(0, pathStart);
  if (location.substr(0, 2) == "//") return std::string(url.substr(0, scheme + 1)) + std::string(location);
  // Another scheme ("ftp:...") before any '/', '?' or '#'.
  const size_t colon = location.find(':');
  // A colon after one of these characters belongs to the path or query, so "a/b:c" passes. With
  // none of them present the search gives npos, which is above every colon position.
  if (colon != std::string_view::npos && colon < location.find_first_of("/?#")) return std::nullopt;
  if (location.front() == '/') return std::string(origin) + std::string(location);
  std::string_view path = pathStart == std::string_view::npos ? "/" : url.substr(pathStart);
  path = path.substr(0, path.find_first_of("?#"));
  const std::string_view folder = path.substr(0, path.rfind('/') + 1);
  return std::string(origin) + std::string(folder) + std::string(location);
}

std::optional<std::string> HeaderValue(std::string_view header, std::string_view name) {
  const std::string lower = Lower(header);
  // The leading newline ties the name to the start of a line, so "Length" does not match inside
  // "Content-Length". The first line of the block is therefore never matched.
  const std::string wanted = "\n" + Lower(name) + ":";
  const size_t at = lower.find(wanted);
  if (at == std::string::npos) return std::nullopt;
  size_t begin = at + wanted.size();
  size_t end = header.find('\n', begin);
  if (end == std::string_view::npos) end = header.size();
  while (begin < end && (header[begin] == ' ' || header[begin] == '\t')) ++begin;
  while (end > begin && (header[end - 1] == '\r' || header[end - 1] == ' ' || header[end - 1] == '\t'))
    --end;
  return std::string(header.substr(begin, end - begin));
}

std::optional<ContentRange> ParseContentRange(std::string_view value) {
  if (Lower(value.substr(0, 6)) != "bytes ") return std::nullopt;
  size_t at = 6;
  ContentRange range;
  uint64_t number = 0;
  if (at < value.size() && value[at] == '*') {
    ++at;
  } else {
    uint64_t last = 0;
    // The order matters: each ReadNumber moves at forward, and the bounds check must come before
    // value[at++]. The last position is only checked against the first, not returned.
    if (!ReadNumber(value, at, number) || at >= value.size() || value[at++] != '-' ||
        !ReadNumber(value, at, last) || last < number)
      return std::nullopt;
    range.first = number;
  }
  if (at >= value.size() || value[at++] != '/') return std::nullopt;
  if (at < value.size() && value[at] == '*' && range.first) {
    ++at;
  } else {
    if (!ReadNumber(value, at, number)) return std::nullopt;
    range.total = number;
  }
  if (at != value.size()) return std::nullopt;
  return range;
}

}  // namespace strumio::tool
