// Feeds the parser of the origin's range answers with arbitrary bytes, on every prefix the
// fill may have received. Checks that what it reports is true of the bytes and that a
// prefix that holds the header end decides as the whole does.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "http/origin_ranges.h"

namespace {

using strumio::OriginRanges;

void Check(bool holds, const char* what) {
  if (holds) return;
  std::fprintf(stderr, "range answer parser: %s\n", what);
  std::abort();
}

bool Same(const OriginRanges::Answer& a, const OriginRanges::Answer& b) {
  return a.complete == b.complete && a.headerLength == b.headerLength && a.code == b.code &&
         a.hasRange == b.hasRange && a.first == b.first && a.last == b.last &&
         a.hasLength == b.hasLength && a.length == b.length && a.close == b.close;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const char* bytes = reinterpret_cast<const char*>(data);
  const std::string_view text(bytes, size);
  const OriginRanges::Answer whole = OriginRanges::ParseAnswer(bytes, size);
  const size_t end = text.substr(0, OriginRanges::kMaxHeaderBytes).find("\r\n\r\n");
  Check(whole.complete == (end != std::string_view::npos), "the header end misjudged");
  if (whole.complete) {
    Check(whole.headerLength == end + 4, "not the first header end");
    Check(whole.code == 0 || (whole.code >= 100 && whole.code <= 999), "a code of no three digits");
    if (whole.hasRange) Check(whole.first <= whole.last, "a range that runs backward");
  }
  for (size_t prefix = 0; prefix < size; prefix += 1 + prefix / 8) {
    const OriginRanges::Answer part = OriginRanges::ParseAnswer(bytes, prefix);
    if (whole.complete && prefix >= whole.headerLength)
      Check(Same(part, whole), "a prefix with the header decides otherwise");
    else
      Check(!part.complete, "a header end before the first one");
  }
  return 0;
}
