// Feeds the origin response-header parser with arbitrary bytes, the way the HTTP
// downloader does: on every prefix it has received. Checks that what the parser reports
// is true of the bytes and that no prefix decides differently from the whole.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "http/http_response_header.h"

namespace {

using strumio::HttpResponseHeader;
using State = HttpResponseHeader::State;

void Check(bool holds, const char* what) {
  if (holds) return;
  std::fprintf(stderr, "response header parser: %s\n", what);
  std::abort();
}

bool SameDecision(const HttpResponseHeader& a, const HttpResponseHeader& b) {
  return a.state == b.state && a.headerLength == b.headerLength &&
         a.responseCode == b.responseCode && a.hasContentLength == b.hasContentLength &&
         a.contentLength == b.contentLength && a.contentType == b.contentType;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const char* bytes = reinterpret_cast<const char*>(data);
  const std::string_view text(bytes, size);
  const HttpResponseHeader header = HttpResponseHeader::Parse(bytes, size);
  const std::size_t end = text.find("\r\n\r\n");

  switch (header.state) {
    case State::kIncomplete:
      Check(end == std::string_view::npos, "a header end was found but not reported");
      Check(header.responseCode.empty() && !header.hasContentLength, "fields of no header");
      break;
    case State::kNoStatusLine:
      Check(header.headerLength == 0, "a length for bytes that are no response");
      break;
    case State::kComplete: {
      const std::size_t length = static_cast<std::size_t>(header.headerLength);
      Check(end != std::string_view::npos && length == end + 4, "not the first header end");
      Check(header.version.rfind("HTTP/", 0) == 0, "a version without HTTP/");
      Check(header.responseCode.size() == 3 &&
                header.responseCode.find_first_not_of("0123456789") == std::string_view::npos,
            "a code that is not three digits");
      const std::string_view fields = text.substr(0, length);
      if (header.hasContentLength)
        Check(header.contentLength >= 0 && fields.find("\nContent-Length: ") != fields.npos,
              "a length without its field");
      if (header.hasContentType) {
        Check(header.contentType.size() < 32, "a type too long for its buffer");
        Check(fields.find("\nContent-Type: " + header.contentType) != fields.npos,
              "a type that is not in the header");
      }
      if (HttpResponseHeader::IsBodyless(header.responseCode))
        Check(!header.hasContentLength && !header.hasContentType, "fields of a bodyless code");
      // Once complete, bytes behind the header change nothing.
      Check(SameDecision(HttpResponseHeader::Parse(bytes, length), header),
            "the header alone parses differently");
      break;
    }
  }

  // The downloader decides after each receive: a prefix that is already complete or
  // already no response must stay so, and one byte short of a header end is incomplete.
  for (const std::size_t cut : {size / 2, size > 0 ? size - 1 : 0}) {
    const HttpResponseHeader prefix = HttpResponseHeader::Parse(bytes, cut);
    if (prefix.state != State::kIncomplete)
      Check(SameDecision(prefix, header), "a prefix decided otherwise than the whole");
  }
  if (header.state == State::kComplete) {
    const HttpResponseHeader shorter =
        HttpResponseHeader::Parse(bytes, static_cast<std::size_t>(header.headerLength) - 1);
    Check(shorter.state == State::kIncomplete, "complete before its header end");
  }
  return 0;
}
