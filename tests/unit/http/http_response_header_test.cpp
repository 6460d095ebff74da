/*
 * Runs a table of raw HTTP responses through HttpResponseHeader::Parse and compares each parsed
 * field with the row's expectation. Every row passes through ParseExactly, which limits the parser
 * to a counted block, and the same checks then run for complete, incomplete and malformed input.
 * Rows are independent, since each call parses from scratch and returns its result by value.
 */
#include "http/http_response_header.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>

namespace strumio {
namespace {

using State = HttpResponseHeader::State;

// Parses the first count bytes of text from a heap block of exactly that size, so that a
// read past the count shows under the address sanitizer.
HttpResponseHeader ParseExactly(const std::string& text, std::size_t count) {
  // A count of zero still gives a non-null pointer, so the empty case hands the parser a valid
  // address with no readable byte.
  const auto bytes = std::make_unique<char[]>(count);
  // count must not exceed text.size(), or the copy itself would read past the string.
  std::memcpy(bytes.get(), text.data(), count);
  // The block is freed on return, so the result must hold its own copies of the texts that the
  // test compares afterwards.
  return HttpResponseHeader::Parse(bytes.get(), count);
}

TEST(HttpResponseHeader, ParsesWhatTheBytesSayAndNoMore) {
  // 65 bytes, of which the status line with its line end takes 17. The 304 row swaps that line for
  // one of 27 bytes through substr(17), hence its expected length of 65 + 10 = 75.
  const std::string ok =
      "HTTP/1.1 200 OK\r\nContent-Type: video/x-flv\r\nContent-Length: 5\r\n\r\n";
  // The defaults describe a result with nothing found, so rows that expect no complete header can
  // stop after the state.
  struct Case {
    const char* name;
    std::string bytes;
    std::size_t count;  // of bytes; npos: all
    State state;
    int32_t headerLength = 0;
    const char* code = "";
    const char* reason = "";
    int32_t contentLength = -1;  // -1: none found
    const char* contentType = nullptr;
  };
  const std::size_t all = std::string::npos;
  // Incomplete means the bytes so far could still become a header; a wrong start such as HELLO is
  // rejected without waiting for the empty line. Expected lengths include leading blanks and the
  // closing empty line: 3 + 8 + 3 + 3 + 2 + 15 + 4 = 38 for the 206 row. A length above 2147483647
  // or a type of 32 characters counts as not found, yet the header stays complete.
  const Case cases[] = {
      {"Nothing", "", all, State::kIncomplete},
      {"PartOfTheVersion", "HTT", all, State::kIncomplete},
      {"BlanksAndPartOfTheVersion", " \tHTTP/1", all, State::kIncomplete},
      {"StatusLineWithoutHeaderEnd", "HTTP/1.1 200 OK\r\n", all, State::kIncomplete},
      {"EndOneBytePastTheCount", ok, ok.size() - 1, State::kIncomplete},
      {"Hello", "HELLO", all, State::kNoStatusLine},
      {"OtherScheme", "HTTPS/1.1 200 OK\r\n\r\n", all, State::kNoStatusLine},
      {"VersionWithoutSlash", "HTTP 200", all, State::kNoStatusLine},
      {"CodeOfLettersBeforeTheEnd", "HTTP/1.1 2x0 OK\r\n", all, State::kNoStatusLine},
      {"CodeOfFourDigits", "HTTP/1.1 2000 OK\r\n\r\n", all, State::kNoStatusLine},
      {"VersionAlone", "HTTP/1.1\r\n\r\n", all, State::kNoStatusLine},
      {"EmptyLine", "\r\n\r\n", all, State::kNoStatusLine},
      {"Ok", ok + "abcde", all, State::kComplete, static_cast<int32_t>(ok.size()), "200", "OK", 5,
       "video/x-flv"},
      {"FirstEmptyLineEndsIt", ok + "\r\n\r\nContent-Length: 9\r\n\r\n", all, State::kComplete,
       static_cast<int32_t>(ok.size()), "200", "OK", 5, "video/x-flv"},
      {"BlanksAroundTheWords", " \t HTTP/1.1 \t 206 \tPartial Content\r\n\r\n", all,
       State::kComplete, 38, "206", "Partial Content"},
      {"FieldsInTheBodyDoNotCount",
       "HTTP/1.1 200 OK\r\n\r\nContent-Length: 5\r\nContent-Type: a/b\r\n", all, State::kComplete,
       19, "200", "OK"},
      {"FieldsOnTheStatusLineDoNotCount", "HTTP/1.1 200 Content-Length: 5\r\n\r\n", all,
       State::kComplete, 34, "200", "Content-Length: 5"},
      {"NamesInOtherCaseDoNotCount",
       "HTTP/1.1 200 OK\r\ncontent-length: 5\r\ncontent-type: a/b\r\n\r\n", all, State::kComplete,
       57, "200", "OK"},
      {"BodylessCodeReadsNoFields", "HTTP/1.1 304 Not Modified\r\n" + ok.substr(17), all,
       State::kComplete, static_cast<int32_t>(ok.size()) + 10, "304", "Not Modified"},
      {"LargestLength", "HTTP/1.1 200 OK\r\nContent-Length: 2147483647\r\n\r\n", all,
       State::kComplete, 47, "200", "OK", 2147483647},
      {"LengthBeyond32Bits", "HTTP/1.1 200 OK\r\nContent-Length: 2147483648\r\n\r\n", all,
       State::kComplete, 47, "200", "OK"},
      {"TypeOf31Characters",
       "HTTP/1.1 200 OK\r\nContent-Type: " + std::string(31, 't') + "\r\n\r\n", all,
       State::kComplete, 66, "200", "OK", -1, "ttttttttttttttttttttttttttttttt"},
      {"TypeOf32Characters",
       "HTTP/1.1 200 OK\r\nContent-Type: " + std::string(32, 't') + "\r\n\r\n", all,
       State::kComplete, 67, "200", "OK"},
  };
  for (const Case& c : cases) {
    // Names the row in any failure message, as all rows share the expectations below.
    SCOPED_TRACE(c.name);
    const HttpResponseHeader header =
        ParseExactly(c.bytes, c.count == all ? c.bytes.size() : c.count);
    EXPECT_EQ(header.state, c.state);
    EXPECT_EQ(header.headerLength, c.headerLength);
    EXPECT_EQ(header.responseCode, c.code);
    EXPECT_EQ(header.reason, c.reason);
    // Even when a whole status line has arrived, the version stays empty until the header is
    // complete.
    EXPECT_EQ(header.version, c.state == State::kComplete ? "HTTP/1.1" : "");
    EXPECT_EQ(header.hasContentLength, c.contentLength >= 0);
    // Without a length field the number is left unchecked; only the flag counts.
    if (c.contentLength >= 0) {
      EXPECT_EQ(header.contentLength, c.contentLength);
    }
    EXPECT_EQ(header.hasContentType, c.contentType != nullptr);
    // Unlike the length, the type is compared in every row and must be empty when none was found.
    EXPECT_EQ(header.contentType, c.contentType ? c.contentType : "");
  }
}

}  // namespace
}  // namespace strumio
