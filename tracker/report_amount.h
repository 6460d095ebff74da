#pragma once

#include <cstdint>
#include <limits>
#include <string_view>

namespace strumio::tracker {

// A report value read as a byte count the way the statistics have always summed them:
// the leading decimal digits after any blanks and a plus sign, at most the largest
// 64-bit number; 0 for a negative value or one that does not begin with a number.
inline int64_t ReportAmount(std::string_view text) {
  size_t at = 0;
  while (at < text.size() && (text[at] == ' ' || text[at] == '\t' || text[at] == '\n' ||
                              text[at] == '\r' || text[at] == '\f' || text[at] == '\v')) {
    ++at;
  }
  if (at < text.size() && (text[at] == '+' || text[at] == '-')) {
    if (text[at] == '-') return 0;
    ++at;
  }
  constexpr int64_t kMost = std::numeric_limits<int64_t>::max();
  int64_t value = 0;
  for (; at < text.size() && text[at] >= '0' && text[at] <= '9'; ++at) {
    const int digit = text[at] - '0';
    if (value > (kMost - digit) / 10) return kMost;
    value = value * 10 + digit;
  }
  return value;
}

}  // namespace strumio::tracker
