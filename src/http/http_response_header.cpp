/*
 * Judges the first bytes of an HTTP response afresh on each call, with no state kept between
 * calls, so the caller can pass a growing buffer again and again. The status line is checked
 * first, so that a stream of another protocol is refused before its end is looked for. Once the
 * empty line is found, the status line is split into words, and for a code with a body the length
 * and type are searched by regular expression. Those searches are bounded by the header's length,
 * so body bytes received with the header cannot pass for fields.
 */
#include "http/http_response_header.h"

#include <algorithm>
#include <charconv>
#include <climits>
#include <string_view>

#include "common/log_channels.h"
#include "common/regex.h"

namespace strumio {

namespace {

constexpr std::string_view kHeaderEnd = "\r\n\r\n";
constexpr std::string_view kBlank = " \t";
constexpr std::string_view kVersionPrefix = "HTTP/";
// Room for a length or a type with its terminating NUL.
constexpr std::size_t kValueSize = 32;

enum class LineCheck { kMaybe, kNo, kYes };

// The words of a status line: version, code and the rest of the line.
struct StatusWords {
  std::string_view version;
  std::string_view code;
  std::string_view reason;
};

// Words that are missing stay empty. "HTTP/1.1 404 Not Found" gives "HTTP/1.1", "404" and "Not
// Found"; "HTTP/1.1 404" leaves the reason empty. When a word runs to the end of the line, the
// next search starts at line.size() and finds nothing.
StatusWords SplitStatusLine(std::string_view line) {
  StatusWords words;
  std::size_t begin = line.find_first_not_of(kBlank);
  if (begin == std::string_view::npos) return words;
  std::size_t end = line.find_first_of(kBlank, begin);
  words.version = line.substr(begin, end - begin);
  begin = line.find_first_not_of(kBlank, end == std::string_view::npos ? line.size() : end);
  if (begin == std::string_view::npos) return words;
  end = line.find_first_of(kBlank, begin);
  words.code = line.substr(begin, end - begin);
  begin = line.find_first_not_of(kBlank, end == std::string_view::npos ? line.size() : end);
  if (begin != std::string_view::npos) words.reason = line.substr(begin);
  return words;
}

bool IsThreeDigits(std::string_view code) {
  if (code.size() != 3) return false;
  for (const char c : code)
    if (c < '0' || c > '9') return false;
  return true;
}

// Whether the first line of bytes is a status line. While that line has not ended, only
// its version word can be judged: as soon as it cannot begin with "HTTP/" the answer is
// no, so an origin that speaks something else is not waited for.
LineCheck CheckStatusLine(std::string_view bytes) {
  const std::size_t lineEnd = bytes.find_first_of("\r\n");
  const bool ended = lineEnd != std::string_view::npos;
  const std::string_view line = bytes.substr(0, lineEnd);
  const std::size_t begin = line.find_first_not_of(kBlank);
  // A blank line that has ended is a refusal, so a response starting with "\r\n" gives kNo at
  // once.
  if (begin == std::string_view::npos) return ended ? LineCheck::kNo : LineCheck::kMaybe;
  const std::size_t versionEnd = line.find_first_of(kBlank, begin);
  const std::string_view version = line.substr(begin, versionEnd - begin);
  // Compares just as much as has arrived: "HT" agrees with the prefix so far and stays kMaybe,
  // while "IC" is refused without waiting for more.
  const std::size_t compared = std::min(version.size(), kVersionPrefix.size());
  if (version.substr(0, compared) != kVersionPrefix.substr(0, compared)) return LineCheck::kNo;
  // A blank or line end after a version word this short shows that it will not grow: "HTTP 200" is
  // kNo, a bare "HTTP" with nothing after it is still kMaybe.
  if (version.size() < kVersionPrefix.size())
    return ended || versionEnd != std::string_view::npos ? LineCheck::kNo : LineCheck::kMaybe;
  // The code is not judged before the line end, since "20" may be the first part of "200".
  if (!ended) return LineCheck::kMaybe;
  return IsThreeDigits(SplitStatusLine(line).code) ? LineCheck::kYes : LineCheck::kNo;
}

}  // namespace

bool ExtractHeaderValue(const char* text, int32_t size, const char* pattern, std::size_t valueSize,
                        std::string* value) {
  const Regex regex(pattern);
  if (!regex.Valid()) {
    VLOG("PCRE compilation failed at offset %d: %s\n", regex.ErrorOffset(),
         regex.ErrorText().c_str());
    return false;
  }
  std::string_view capture;
  const int rc =
      regex.Search(std::string_view(text, size > 0 ? static_cast<std::size_t>(size) : 0), &capture);
  if (rc == Regex::kNoMatch) {
    VLOG("No match\n");
    return false;
  }
  if (rc < 0) {
    VLOG("Matching error %d\n", rc);
    return false;
  }
  // The added byte is the NUL's: with a valueSize of 32, 31 characters fit and 32 do not. On this
  // and the other failures value keeps what it held.
  if (capture.size() + 1 > valueSize) {
    VLOG("valuesize too small, %d bytes needed\n", static_cast<int>(capture.size() + 1));
    return false;
  }
  value->assign(capture);
  return true;
}

bool HttpResponseHeader::IsBodyless(const std::string& code) {
  return code == "204" || code == "304" || code == "100" || code == "101" || code == "301";
}

bool HttpResponseHeader::IsVideo(const std::string& code) {
  return code == "200" || code == "206";
}

HttpResponseHeader HttpResponseHeader::Parse(const char* bytes, std::size_t count) {
  HttpResponseHeader header;
  const std::string_view received(bytes, count);
  const LineCheck line = CheckStatusLine(received);
  if (line == LineCheck::kNo) {
    header.state = State::kNoStatusLine;
    return header;
  }
  // For "HTTP/1.1 200 OK\r\n\r\n" the end is found at 15 and headerLength becomes 19. The
  // INT32_MAX bound below keeps that sum within int32_t.
  const std::size_t end = received.find(kHeaderEnd);
  // A header end implies a line end, so the status line has been judged whole.
  if (end == std::string_view::npos || line != LineCheck::kYes ||
      end > static_cast<std::size_t>(INT32_MAX) - kHeaderEnd.size())
    return header;
  header.state = State::kComplete;
  header.headerLength = static_cast<int32_t>(end + kHeaderEnd.size());

  const StatusWords words = SplitStatusLine(received.substr(0, received.find_first_of("\r\n")));
  header.version = words.version;
  header.responseCode = words.code;
  header.reason = words.reason;
  // The header is already marked complete here; a Content-Length sent with such a code is left
  // unread and hasContentLength stays false.
  if (IsBodyless(header.responseCode)) return header;

  std::string value;
  // The leading "\n" ties the name to the start of a line, so "X-Content-Length: 5" does not
  // match.
  if (ExtractHeaderValue(bytes, header.headerLength, "\nContent-Length: ([0-9]+)", kValueSize,
                         &value)) {
    int64_t parsed = 0;
    const auto [last, error] = std::from_chars(value.data(), value.data() + value.size(), parsed);
    // Up to 31 digits get this far, more than int64_t holds, so from_chars may report a range
    // error. 3000000000 parses but exceeds INT32_MAX; both cases leave the length unknown.
    if (error == std::errc() && parsed <= INT32_MAX) {
      header.hasContentLength = true;
      header.contentLength = static_cast<int32_t>(parsed);
    }
  }
  // The capture runs to the line end, parameters included: "text/html; charset=utf-8" is kept
  // whole, as 24 characters.
  if (ExtractHeaderValue(bytes, header.headerLength, "\nContent-Type: ([^\r^\n]+)", kValueSize,
                         &value)) {
    header.hasContentType = true;
    header.contentType = value;
  }
  return header;
}

}  // namespace strumio
