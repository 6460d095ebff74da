#include "p2p/metafile.h"

#include <cctype>
#include <limits>

#include "common/log_channels.h"

namespace strumio {

namespace {

constexpr std::string_view kLineEnd = "\r\n";
constexpr std::string_view kOk = "OK\r\n";
// Fragment numbers are signed 16-bit.
constexpr int64_t kMaxFragments = 32767;

// The digests name files in the cache: only the MD5 text this system writes, 32
// upper-case hexadecimal digits, may pass.
bool IsMd5Text(std::string_view text) {
  if (text.size() != 32) return false;
  for (const char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'))) return false;
  }
  return true;
}

// Leading white space skipped, an optional sign, then digits up to the first other
// character; no digits at all gives -1. Saturates instead of overflowing.
int64_t LeadingDecimal(std::string_view text) {
  size_t i = 0;
  while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  if (i >= text.size() || !std::isdigit(static_cast<unsigned char>(text[i]))) return -1;
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  int64_t value = 0;
  for (; i < text.size() && std::isdigit(static_cast<unsigned char>(text[i])); ++i) {
    const int digit = text[i] - '0';
    value = value > (kMax - digit) / 10 ? kMax : value * 10 + digit;
  }
  return negative ? -value : value;
}

// Takes the text before the next line end and drops it with its line end; false when
// no line end is left.
bool TakeLine(std::string_view& rest, std::string_view& line) {
  const size_t end = rest.find(kLineEnd);
  if (end == std::string_view::npos) return false;
  line = rest.substr(0, end);
  rest.remove_prefix(end + kLineEnd.size());
  return true;
}

bool Parse(std::string_view text, Metafile& metafile, bool mayEndEarly);

}  // namespace

int64_t FragmentCountOf(int64_t contentLength) {
  return (contentLength - 1) / 2097152 + 1;
}

bool ParseMetafile(std::string_view text, Metafile& metafile) {
  return Parse(text, metafile, false);
}

bool ParsePartialMetafile(std::string_view text, Metafile& metafile) {
  return Parse(text, metafile, true);
}

namespace {

bool Parse(std::string_view text, Metafile& metafile, bool mayEndEarly) {
  metafile.partial = false;
  std::string_view rest = text;
  std::string_view line;
  if (!TakeLine(rest, line)) return false;  // the format version, not looked at
  std::string_view lengthLine;
  if (!TakeLine(rest, lengthLine)) return false;
  // The URL may itself hold spaces: the length is what follows the last one.
  const size_t space = lengthLine.rfind(' ');
  if (space == std::string_view::npos) return false;
  const std::string_view lengthText = lengthLine.substr(space + 1);
  if (!lengthText.empty()) metafile.contentLength = LeadingDecimal(lengthText);
  if (metafile.contentLength < 0) return false;
  std::string_view contentType;
  if (!TakeLine(rest, contentType)) return false;
  metafile.contentType = std::string(contentType);
  if (!TakeLine(rest, line)) return false;  // the empty separator line

  const int64_t expected = FragmentCountOf(metafile.contentLength);
  metafile.md5List.clear();
  if (expected > kMaxFragments) {
    VLOG("Metafile refused: %lld fragments, at most %lld\n", static_cast<long long>(expected),
         static_cast<long long>(kMaxFragments));
    return false;
  }
  std::string all;
  for (int64_t i = 0; i < expected;) {
    if (rest.starts_with(kLineEnd)) {
      rest.remove_prefix(kLineEnd.size());
      continue;
    }
    if (!TakeLine(rest, line)) {
      if (mayEndEarly && i > 0) {
        metafile.partial = true;
        break;
      }
      metafile.md5List.clear();
      VLOG("解析Metafile失败，仅%d个fragment，应%d个fragment\n", static_cast<int>(i),
           static_cast<int>(expected));
      return false;
    }
    if (!IsMd5Text(line)) {
      metafile.md5List.clear();
      VLOG("Metafile refused: digest %d is not 32 upper-case hex digits\n", static_cast<int>(i));
      return false;
    }
    metafile.md5List.emplace_back(line);
    all.append(line);
    all.append(kLineEnd);
    ++i;
  }
  VLOG("解析所有Fragment的md5依次为：\r\n%s", all.c_str());
  return true;
}

}  // namespace

bool ParseMetafileResponse(std::string_view response, Metafile& metafile) {
  if (!response.starts_with(kOk) || response.size() <= kOk.size()) return false;
  return ParseMetafile(response.substr(kOk.size()), metafile);
}

bool ParsePartialMetafileResponse(std::string_view response, Metafile& metafile) {
  if (!response.starts_with(kOk) || response.size() <= kOk.size()) return false;
  return ParsePartialMetafile(response.substr(kOk.size()), metafile);
}

}  // namespace strumio
