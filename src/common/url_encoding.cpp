/*
 * Percent-encodes and decodes query values byte by byte, with no regard to character sets.
 */
#include "common/url_encoding.h"

#include <cstring>

namespace strumio {

namespace {

bool PassesUnchanged(unsigned char c) {
  if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) return true;
  // strchr also finds the terminating NUL, so zero is ruled out first.
  return c != 0 && std::strchr("!$()*,-._", c) != nullptr;
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

}  // namespace

std::string UrlComponentEncode(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (char ch : text) {
    // Unsigned, so that the shift below gives an index of 0 to 15: byte 0xE9 becomes %E9.
    auto c = static_cast<unsigned char>(ch);
    if (c == 0) break;
    if (PassesUnchanged(c)) {
      out.push_back(ch);
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

bool UrlComponentDecode(std::string_view text, std::string& out, bool plusIsSpace) {
  // Cleared before text is read, so text must not view out; after a failure out holds the part
  // decoded so far.
  out.clear();
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '%') {
      // An escape cut off by the end of the text counts as malformed.
      int high = i + 1 < text.size() ? HexValue(text[i + 1]) : -1;
      int low = i + 2 < text.size() ? HexValue(text[i + 2]) : -1;
      if (high < 0 || low < 0) return false;
      out.push_back(static_cast<char>(high * 16 + low));
      i += 2;
    } else if (c == '+' && plusIsSpace) {
      out.push_back(' ');
    } else {
      out.push_back(c);
    }
  }
  return true;
}

}  // namespace strumio
