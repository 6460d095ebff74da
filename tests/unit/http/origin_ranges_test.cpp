/*
 * Two table-driven tests check the static functions of OriginRanges on plain strings, without a
 * connection. ParseAnswer turns the raw bytes of an HTTP answer into status, range, length and
 * close flag, and RequestFor turns a proxy's request header into a ranged GET. The cases share no
 * state, so a row can be added or dropped alone.
 */
#include "http/origin_ranges.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>

namespace strumio {
namespace {

TEST(OriginRanges, AnswerHeadersSayWhatTheyHoldAndNoMore) {
  struct Case {
    const char* name;
    std::string bytes;
    bool complete;
    // A row that stops after its code expects no range, no length and a connection left open.
    int code = 0;
    bool hasRange = false;
    uint64_t first = 0, last = 0;
    bool hasLength = false;
    uint64_t length = 0;
    bool close = false;
  };
  // Range ends are inclusive: 1024-2047 is 2047 - 1024 + 1 = 1024 bytes, as its Content-Length
  // says. A malformed field only leaves its flag false while the status code still counts; the
  // 20-digit length is refused although it would fit in 64 bits. A header larger than
  // kMaxHeaderBytes stays incomplete even with its blank line present.
  const Case cases[] = {
      {"Range", "HTTP/1.1 206 Partial Content\r\nContent-Range: bytes 1024-2047/9000\r\n"
                "Content-Length: 1024\r\n\r\nBODY",
       true, 206, true, 1024, 2047, true, 1024},
      {"NamesInAnyCase", "HTTP/1.1 206 X\r\ncontent-range:bytes 5-5/6\r\nCONTENT-LENGTH: 1\r\n\r\n",
       true, 206, true, 5, 5, true, 1},
      {"WholeBody", "HTTP/1.1 200 OK\r\nContent-Length: 9000\r\n\r\n", true, 200, false, 0, 0,
       true, 9000},
      {"NoEndYet", "HTTP/1.1 206 Partial Content\r\nContent-Length: 1", false},
      {"ConnectionClose", "HTTP/1.1 206 P\r\nConnection: close\r\nContent-Length: 0\r\n\r\n", true,
       206, false, 0, 0, true, 0, true},
      {"OldVersionCloses", "HTTP/1.0 206 P\r\n\r\n", true, 206, false, 0, 0, false, 0, true},
      {"BackwardRange", "HTTP/1.1 206 P\r\nContent-Range: bytes 9-2/10\r\n\r\n", true, 206},
      {"RangeWithoutTotal", "HTTP/1.1 206 P\r\nContent-Range: bytes 1-2\r\n\r\n", true, 206},
      {"LengthTooLong", "HTTP/1.1 206 P\r\nContent-Length: 12345678901234567890\r\n\r\n", true, 206},
      {"LengthNotANumber", "HTTP/1.1 206 P\r\nContent-Length: 12a\r\n\r\n", true, 206},
      {"NoStatusLine", "<html>\r\n\r\n", true, 0},
      {"CodeWithALeadingZero", "HTTP/1.1 020 OK\r\n\r\n", true, 0},
      {"HeaderBeyondItsRoom",
       "HTTP/1.1 206 P\r\nX: " + std::string(OriginRanges::kMaxHeaderBytes, 'x') + "\r\n\r\n", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Exactly the bytes, on the heap: a read past them shows under the address sanitizer.
    const auto bytes = std::make_unique<char[]>(c.bytes.size());
    std::memcpy(bytes.get(), c.bytes.data(), c.bytes.size());
    const OriginRanges::Answer answer = OriginRanges::ParseAnswer(bytes.get(), c.bytes.size());
    EXPECT_EQ(answer.complete, c.complete);
    if (!c.complete) continue;
    // The length includes the blank line but no body: "HTTP/1.0 206 P" is 14 characters, so 18 is
    // expected.
    EXPECT_EQ(answer.headerLength, c.bytes.find("\r\n\r\n") + 4);
    EXPECT_EQ(answer.code, c.code);
    EXPECT_EQ(answer.hasRange, c.hasRange);
    if (c.hasRange) {
      EXPECT_EQ(answer.first, c.first);
      EXPECT_EQ(answer.last, c.last);
    }
    EXPECT_EQ(answer.hasLength, c.hasLength);
    if (c.hasLength) {
      EXPECT_EQ(answer.length, c.length);
    }
    EXPECT_EQ(answer.close, c.close);
  }
}

TEST(OriginRanges, ARangeRequestIsTheProxysRequestAsAGetForTheRangeOnAKeptConnection) {
  struct Case {
    const char* name;
    std::string header;
    std::string request;
  };
  // These fields follow the ones kept from the proxy's header, whose own closing blank line must
  // therefore go.
  const std::string tail = "Range: bytes=100-199\r\nConnection: keep-alive\r\n\r\n";
  // Field names match in any case, as the lower-case "connection" shows, and the remaining fields
  // keep their order.
  const Case cases[] = {
      {"Plain", "GET /v.flv HTTP/1.1\r\nHost: 127.0.0.1:8\r\n\r\n",
       "GET /v.flv HTTP/1.1\r\nHost: 127.0.0.1:8\r\n" + tail},
      {"HeadBecomesGet", "HEAD http://127.0.0.1:8/v.flv HTTP/1.1\r\nHost: h\r\n\r\n",
       "GET http://127.0.0.1:8/v.flv HTTP/1.1\r\nHost: h\r\n" + tail},
      {"ItsOwnRangeAndConnectionFieldsGo",
       "GET /v HTTP/1.1\r\nRange: bytes=0-\r\nHost: h\r\nconnection: close\r\nIf-Range: x\r\n"
       "Keep-Alive: 300\r\nProxy-Connection: close\r\nCookie: c=1\r\n\r\n",
       "GET /v HTTP/1.1\r\nHost: h\r\nCookie: c=1\r\n" + tail},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(OriginRanges::RequestFor(c.header, {100, 199}), c.request);
  }
}

}  // namespace
}  // namespace strumio
