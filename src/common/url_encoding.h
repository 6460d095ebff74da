#pragma once

#include <string>
#include <string_view>

namespace strumio {

// Encoding of every value placed in a report or tracker query: A-Z, a-z, 0-9 and
// ! $ ( ) * , - . _ pass unchanged, every other byte becomes %XX (upper-case hex). The
// text ends at its first NUL byte.
std::string UrlComponentEncode(std::string_view text);

// Decodes %XX escapes (and '+' as space when plusIsSpace). False for a malformed escape.
bool UrlComponentDecode(std::string_view text, std::string& out, bool plusIsSpace = true);

}  // namespace strumio
