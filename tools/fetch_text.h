#pragma once

// The texts and header values `strumio fetch` works out, apart from any I/O.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace strumio::tool {

// One progress line: the bytes so far, of how many when known, the share and the time
// left at the speed so far. kept: bytes an earlier fetch left, which the speed leaves out.
std::string ProgressText(uint64_t bytes, std::optional<uint64_t> total, double seconds,
                         uint64_t kept = 0);

// Where a redirect's Location leads from url: an absolute http(s) URL as it stands, a
// path from the URL's host, anything else from the URL's folder. Nothing for a location
// that is empty or of another scheme.
std::optional<std::string> ResolveLocation(std::string_view url, std::string_view location);

// The value of a header field (the first, name without case), without the spaces around.
std::optional<std::string> HeaderValue(std::string_view header, std::string_view name);

// "bytes FIRST-LAST/TOTAL" (TOTAL may be "*"): FIRST; or "bytes */TOTAL": nothing, with
// *total set. Nothing for anything else.
struct ContentRange {
  std::optional<uint64_t> first;
  std::optional<uint64_t> total;
};
std::optional<ContentRange> ParseContentRange(std::string_view value);

}  // namespace strumio::tool
