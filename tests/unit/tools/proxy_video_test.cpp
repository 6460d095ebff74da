// The proxy's routing decisions and header rewriting for video requests, and the relay that
// takes the library's callbacks.

#include "proxy_video.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <chrono>
#include <future>
#include <string>
#include <thread>

#include "support/video_bytes.h"

namespace strumio::tool {
namespace {

namespace http = boost::beast::http;
using namespace std::chrono_literals;

// The file type has to end the path: a query or a fragment may follow it, but a type that appears
// inside the query, or one with more letters after it, does not count. Case is ignored, as
// CLIP.MP4 shows.
TEST(VideoMatcher, TakesTheLibrarysFamiliesAndVideoFileTypes) {
  // The extra pattern stands for one given with --video. Its closing $ is what keeps seg1.ts.html
  // out while seg1.ts matches.
  const VideoMatcher matcher({R"(/hls/.*\.ts$)"});
  const struct {
    const char* url;
    bool video;
  } cases[] = {
      {"http://127.0.0.1:8080/clip.mp4", true},
      {"http://127.0.0.1:8080/a/b/CLIP.MP4?sig=1", true},
      {"http://127.0.0.1:8080/clip.flv", true},
      {"http://127.0.0.1:8080/clip.f4v", true},
      {"http://127.0.0.1:8080/clip.m4v#t=10", true},
      {"http://127.0.0.1:8080/clip.webm", true},
      {"http://127.0.0.1/v.flv?start=1234", true},
      {"http://127.0.0.1/tv/20240101/v.mp4?start=5&key=abc", true},
      {"http://127.0.0.1/flv/a/v.flv?12345&&id=tudoukey=k&id=tudou&tflvbegin=0&tflvend=9", true},
      {"http://127.0.0.1/mp4/a/v.f4v?12345&key=k&id=tudou&tflvbegin=0&tflvend=9", true},
      {"http://127.0.0.1/youku/abc", false},
      {"http://127.0.0.1/youku/x.flvx?y", true},  // the library's own pattern, as it stands
      {"http://127.0.0.1/hls/seg1.ts", true},     // --video
      {"http://127.0.0.1/hls/seg1.ts.html", false},
      {"http://127.0.0.1/index.html", false},
      {"http://127.0.0.1/clip.mp4.html", false},
      {"http://127.0.0.1/clip.mp4x", false},
      {"http://127.0.0.1/page?file=clip.mp4", false},
  };
  for (const auto& c : cases) EXPECT_EQ(matcher.IsVideo(c.url), c.video) << c.url;
}

// A seek position must fit in 32 bits: 4294967295 is the last one taken, and 4294967296 falls to
// kOther. Leading zeros, lists, suffix ranges and closed ranges are kOther too, whereas spaces and
// the case of the unit make no difference.
TEST(ClassifyRange, AnOpenRangeIsTheWholeVideoFromZeroAndASeekFromAnyOtherByte) {
  const struct {
    const char* value;
    RangeKind kind;
  } cases[] = {
      {"", RangeKind::kNone},
      {"bytes=0-", RangeKind::kFromStart},
      {"Bytes = 0 -", RangeKind::kFromStart},
      {"bytes=0-99", RangeKind::kOther},
      {"bytes=0-0", RangeKind::kOther},
      {"bytes=100-", RangeKind::kSeek},
      {"bytes=3735552-", RangeKind::kSeek},
      {"bytes = 3735552 -", RangeKind::kSeek},
      {"bytes=4294967295-", RangeKind::kSeek},
      {"bytes=4294967296-", RangeKind::kOther},
      {"bytes=00100-", RangeKind::kOther},
      {"bytes=100-,200-", RangeKind::kOther},
      {"bytes=0-,100-", RangeKind::kOther},
      {"bytes=-500", RangeKind::kOther},
      {"items=0-", RangeKind::kOther},
  };
  for (const auto& c : cases) EXPECT_EQ(ClassifyRange(c.value), c.kind) << c.value;
}

// With a length of 11710309 the last byte is 11710308, so a range closing there asks for the same
// bytes as an open one; closing one byte earlier does not. Start 0 and open ranges give nullopt
// here, being cases that ClassifyRange tells apart. A length of 0 gives nullopt as well, since no
// last byte can be worked out from it.
TEST(SeekToTheEnd, AClosedRangeToTheLastByteIsASeek) {
  const struct {
    const char* value;
    uint64_t length;
    std::optional<uint64_t> from;
  } cases[] = {
      {"bytes=7077888-11710308", 11710309, 7077888},
      {"Bytes = 7077888 - 11710308", 11710309, 7077888},
      {"bytes=7077888-11710307", 11710309, std::nullopt},
      {"bytes=0-11710308", 11710309, std::nullopt},
      {"bytes=7077888-", 11710309, std::nullopt},
      {"bytes=7077888-11710308,1-2", 11710309, std::nullopt},
      {"bytes=11710308-11710308", 11710309, 11710308},
      {"bytes=5-11710308", 0, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(SeekToTheEnd(c.value, c.length), c.from) << c.value;
}

// The text must hold the complete header with its blank line, or the check for a finished header
// fails. Failures are reported with EXPECT because ASSERT cannot be used in a function that
// returns a value.
http::request_header<> ParsedRequest(const std::string& text) {
  http::request_parser<http::empty_body> parser;
  boost::beast::error_code error;
  parser.put(boost::asio::buffer(text), error);
  EXPECT_FALSE(error) << error.message();
  EXPECT_TRUE(parser.is_header_done());
  return parser.get().base();
}

// X-Hop has to go because the request's own Connection field names it, which makes it a field for
// this hop alone. The absolute URL of the proxy request is replaced by the path handed in, and a
// single Connection: close is put at the end.
TEST(LibraryRequestHeader, OriginFormWithoutConnectionFieldsAndWithoutAStartRange) {
  const http::request_header<> request = ParsedRequest(
      "GET http://127.0.0.1:8080/v/clip.mp4?x=1 HTTP/1.1\r\n"
      "Host: 127.0.0.1:8080\r\n"
      "Proxy-Connection: keep-alive\r\n"
      "Connection: keep-alive, X-Hop\r\n"
      "X-Hop: 1\r\n"
      "Keep-Alive: timeout=5\r\n"
      "Accept-Encoding: identity\r\n"
      "Range: bytes=0-\r\n"
      "If-Range: \"abc\"\r\n"
      "Referer: http://127.0.0.1:8080/page.html\r\n"
      "\r\n");
  EXPECT_EQ(LibraryRequestHeader(request, "/v/clip.mp4?x=1", true),
            "GET /v/clip.mp4?x=1 HTTP/1.1\r\n"
            "Host: 127.0.0.1:8080\r\n"
            "Accept-Encoding: identity\r\n"
            "Referer: http://127.0.0.1:8080/page.html\r\n"
            "Connection: close\r\n\r\n");
  // With the last argument false the range is passed on, and If-Range has to stay with it, as it
  // is a condition on that range.
  const std::string kept = LibraryRequestHeader(request, "/v/clip.mp4?x=1", false);
  EXPECT_NE(kept.find("\r\nRange: bytes=0-\r\n"), std::string::npos) << kept;
  EXPECT_NE(kept.find("\r\nIf-Range: \"abc\"\r\n"), std::string::npos) << kept;
}

// A 206 needs three things together: the browser asked from the start, the origin answered 200,
// and the length is known and not zero. For 12345678 bytes the range is 0-12345677/12345678. An
// empty body has no last byte to name, so it stays a 200.
TEST(BrowserResponseHeader, AnswersAStartRangeWith206WhenTheLengthIsKnown) {
  const std::string ok =
      "HTTP/1.1 200 OK\r\nServer: nginx\r\nContent-Type: video/mp4\r\n"
      "Content-Length: 12345678\r\nConnection: keep-alive\r\nKeep-Alive: timeout=5\r\n"
      "Accept-Ranges: bytes\r\n\r\n";
  // The length column is what the proxy knows about the body to come: nullopt means its end is not
  // known beforehand, while the 304 has a known length of 0 although its header states none.
  const struct {
    const char* name;
    std::string header;
    bool fromStart;
    int status;
    std::optional<uint64_t> length;
    const char* contentRange;  // null: none
  } cases[] = {
      {"start range", ok, true, 206, 12345678, "bytes 0-12345677/12345678"},
      {"no range", ok, false, 200, 12345678, nullptr},
      {"one byte", "HTTP/1.1 200 OK\r\nContent-Length: 1\r\n\r\n", true, 206, 1, "bytes 0-0/1"},
      {"empty body", "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n", true, 200, 0, nullptr},
      {"no length", "HTTP/1.1 200 OK\r\nContent-Type: video/mp4\r\n\r\n", true, 200,
       std::nullopt, nullptr},
      {"chunked", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n", true, 200,
       std::nullopt, nullptr},
      {"not found", "HTTP/1.1 404 Not Found\r\nContent-Length: 9\r\n\r\n", true, 404, 9, nullptr},
      {"not modified", "HTTP/1.1 304 Not Modified\r\nETag: \"x\"\r\n\r\n", true, 304, 0, nullptr},
      {"HTTP/1.0", "HTTP/1.0 200 OK\r\nContent-Length: 10\r\n\r\n", true, 206, 10,
       "bytes 0-9/10"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::optional<BrowserHeader> answer = BrowserResponseHeader(c.header, c.fromStart);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, c.status);
    EXPECT_EQ(answer->bodyLength, c.length);
    http::response_parser<http::empty_body> parser;
    // Just a header is fed in, so the parser is told not to expect the body that Content-Length
    // announces.
    parser.skip(true);
    boost::beast::error_code error;
    parser.put(boost::asio::buffer(answer->text), error);
    ASSERT_FALSE(error) << answer->text;
    ASSERT_TRUE(parser.is_header_done());
    const auto& message = parser.get();
    EXPECT_EQ(static_cast<int>(message.result_int()), c.status);
    // The browser gets HTTP/1.1 even where the origin spoke 1.0, as in the last row.
    EXPECT_EQ(message.version(), 11);
    EXPECT_FALSE(message.keep_alive()) << answer->text;
    EXPECT_EQ(message.count(http::field::keep_alive), 0u);
    // Exactly one Connection field may remain: the origin's keep-alive is replaced, not joined by
    // a second field that contradicts it.
    EXPECT_EQ(message.count(http::field::connection), 1u);
    EXPECT_FALSE(answer->keepAlive);
    // Asked to stay open: only a body of known length lets the next request follow.
    const std::optional<BrowserHeader> kept = BrowserResponseHeader(c.header, c.fromStart, true);
    ASSERT_TRUE(kept);
    // Without a length, closing the connection is what marks the end of the body, so a request to
    // keep it open is turned down and the header must still say close.
    EXPECT_EQ(kept->keepAlive, c.length.has_value());
    EXPECT_EQ(kept->text.find("Connection: close") == std::string::npos, c.length.has_value())
        << kept->text;
    EXPECT_EQ(kept->text.find("Keep-Alive"), std::string::npos) << kept->text;
    if (c.contentRange) {
      EXPECT_EQ(message[http::field::content_range], c.contentRange);
    } else {
      EXPECT_EQ(message.count(http::field::content_range), 0u);
    }
    if (c.length) {
      // The 304 is set apart because its header need not carry a length; a missing one reads as 0
      // here.
      EXPECT_EQ(parser.content_length().value_or(0), c.status == 304 ? 0 : *c.length);
    }
  }
  // The whole video's length, which a later seek to its end is told by.
  EXPECT_EQ(BrowserResponseHeader(ok, true)->videoLength, 12345678u);
  // In a partial answer the whole length is the total after the slash, 5000, and not the 100 bytes
  // of this body.
  EXPECT_EQ(BrowserResponseHeader("HTTP/1.1 206 Partial Content\r\nContent-Range: bytes "
                                  "100-199/5000\r\nContent-Length: 100\r\n\r\n",
                                  false)
                ->videoLength,
            5000u);
  // The 9 bytes belong to an error page, so they must not be taken for the length of the video.
  EXPECT_EQ(BrowserResponseHeader("HTTP/1.1 404 Not Found\r\nContent-Length: 9\r\n\r\n", true)
                ->videoLength,
            std::nullopt);
  const std::optional<BrowserHeader> keptFields = BrowserResponseHeader(ok, true);
  ASSERT_TRUE(keptFields);
  EXPECT_NE(keptFields->text.find("\r\nContent-Type: video/mp4\r\n"), std::string::npos);
  EXPECT_NE(keptFields->text.find("\r\nAccept-Ranges: bytes\r\n"), std::string::npos);

  // The last entry has a valid status line but no blank line, so an unfinished header is refused
  // just like text that is not HTTP.
  for (const char* garbage : {"", "HELLO\r\n\r\n", "HTTP/1.1 abc\r\n\r\n", "HTTP/1.1 200 OK\r\n"})
    EXPECT_FALSE(BrowserResponseHeader(garbage, true)) << garbage;
}

// The cache count may be missing and then reads as 0. A name without a number, an unknown extra
// name or a missing count makes the whole line invalid, so no half-filled counts come out.
TEST(ParseSourceCounts, TakesTheLibrarysCountsWithOrWithoutTheCache) {
  const struct {
    const char* line;
    std::optional<SourceCounts> counts;
  } cases[] = {
      {"X-Strumio-Sources: origin=1 direct=2 relayed=3\r\n", SourceCounts{1, 2, 3, 0}},
      {"X-Strumio-Sources: origin=1 direct=2 relayed=3 cache=4\r\n", SourceCounts{1, 2, 3, 4}},
      {"X-Strumio-Sources: origin=1 direct=2 relayed=3 cache=\r\n", std::nullopt},
      {"X-Strumio-Sources: origin=1 direct=2 relayed=3 more=4\r\n", std::nullopt},
      {"X-Strumio-Sources: origin=1 direct=2\r\n", std::nullopt},
      {"Content-Length: 3\r\n", std::nullopt},
  };
  for (const auto& c : cases) {
    const std::optional<SourceCounts> counts = ParseSourceCounts(c.line);
    ASSERT_EQ(counts.has_value(), c.counts.has_value()) << c.line;
    if (!counts) continue;
    EXPECT_EQ(counts->Sum(), c.counts->Sum()) << c.line;
    EXPECT_EQ(counts->cache, c.counts->cache) << c.line;
    EXPECT_EQ(counts->relayed, c.counts->relayed) << c.line;
  }
}

// FetchData as the library does it: numbers 1, 2, ... while `accept` holds, else -1.
std::atomic<int32_t> nextRequest{1000};
// Shared by the tests of the process, so a test that clears it must set it again before it ends.
std::atomic<bool> accept{true};
// The callbacks are ignored: the tests call LibraryRelay's static functions themselves, in the
// place of the library's threads. The number returned is the one nextRequest held before the call.
int32_t FakeFetchData(const char*, int32_t, const char*, int32_t, strumio_callback,
                      strumio_callback) {
  return accept ? nextRequest++ : -1;
}

// Plays the library's side of a relay: Start registers a request and remembers its number, Header
// and OnData feed it by that number, and Take shows what the browser's side would get.
class LibraryRelayTest : public ::testing::Test {
 protected:
  LibraryRelayTest() { library.fetchData = FakeFetchData; }

  std::shared_ptr<LibraryRelay> Start() {
    // Must be read before the relay starts, because the fake fetch hands out this value and moves
    // on to the next. As the counter is not reset, each relay started here has a number of its
    // own.
    number = nextRequest;
    return LibraryRelay::Start(library, io, "GET /v.mp4 HTTP/1.1\r\n\r\n", "http://127.0.0.1/v.mp4");
  }

  // The header takes two calls: the text, then a null call that marks its end. Without the second
  // one Batch::headerEnded would have nothing to go by.
  static void Header(int32_t request, const std::string& text) {
    EXPECT_EQ(LibraryRelay::OnHeader(text.data(), static_cast<int32_t>(text.size()), request), 0);
    LibraryRelay::OnHeader(nullptr, 0, request);
  }

  Library library;
  // No test runs this context; they read the queue directly with Take instead of waiting for a
  // handler.
  boost::asio::io_context io;
  int32_t number = 0;
};

TEST_F(LibraryRelayTest, ARefusedRequestGivesNoRelay) {
  accept = false;
  // An EXPECT, so that a failure still reaches the line that lets requests through again for the
  // tests that follow.
  EXPECT_EQ(Start(), nullptr);
  accept = true;
}

TEST_F(LibraryRelayTest, ACallbackWaitsWhileTooMuchIsQueuedAndGoesOnWhenTaken) {
  const std::shared_ptr<LibraryRelay> relay = Start();
  ASSERT_TRUE(relay);
  Header(number, "HTTP/1.1 200 OK\r\nContent-Length: 4194304\r\n\r\n");
  // Two halves reach the mark exactly and must not wait; the third goes past it.
  const std::string half(LibraryRelay::kHighWater / 2, 'a');
  // Up to the high-water mark a call returns at once.
  EXPECT_EQ(LibraryRelay::OnData(half.data(), static_cast<int32_t>(half.size()), number), 0);
  EXPECT_EQ(LibraryRelay::OnData(half.data(), static_cast<int32_t>(half.size()), number), 0);
  // Needs a thread of its own, since the call blocks until this thread takes something. Without
  // the explicit async policy the call might be deferred and wait_for would not report a timeout.
  auto over = std::async(std::launch::async, [&] {
    return LibraryRelay::OnData(half.data(), static_cast<int32_t>(half.size()), number);
  });
  EXPECT_EQ(over.wait_for(300ms), std::future_status::timeout) << "a full queue must hold the caller";

  // Taking empties the queue, which is what lets the waiting call go on.
  LibraryRelay::Batch batch = relay->Take();
  EXPECT_EQ(batch.header, "HTTP/1.1 200 OK\r\nContent-Length: 4194304\r\n\r\n");
  EXPECT_TRUE(batch.headerEnded);
  EXPECT_FALSE(batch.ended);
  ASSERT_EQ(over.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(over.get(), 0);
  // The third half may be in the first batch or arrive after the caller was released, so both are
  // added up: three halves in total, nothing lost or doubled.
  size_t bytes = 0;
  for (const std::string& piece : batch.body) bytes += piece.size();
  for (const std::string& piece : relay->Take().body) bytes += piece.size();
  EXPECT_EQ(bytes, 3 * half.size());

  // A null call with size 0 is the library's end of the body.
  LibraryRelay::OnData(nullptr, 0, number);
  EXPECT_TRUE(relay->Take().ended);
  // The request is over: later calls for its number are refused.
  EXPECT_EQ(LibraryRelay::OnData(half.data(), 1, number), -1);
}

TEST_F(LibraryRelayTest, AnAbandonedRelayRefusesAndReleasesAWaitingCallback) {
  const std::shared_ptr<LibraryRelay> relay = Start();
  ASSERT_TRUE(relay);
  Header(number, "HTTP/1.1 200 OK\r\nContent-Length: 9999999\r\n\r\n");
  // One byte above the mark, so a single call is enough to be held.
  const std::string big(LibraryRelay::kHighWater + 1, 'b');
  auto blocked = std::async(std::launch::async, [&] {
    return LibraryRelay::OnData(big.data(), static_cast<int32_t>(big.size()), number);
  });
  EXPECT_EQ(blocked.wait_for(300ms), std::future_status::timeout);
  // Nothing has been taken at this point, so the waiting call must come back with -1 and not with
  // success.
  relay->Abandon();
  ASSERT_EQ(blocked.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(blocked.get(), -1);
  EXPECT_EQ(LibraryRelay::OnData(big.data(), 10, number), -1);
  // The library's end still reaches the relay and closes it.
  LibraryRelay::OnData(nullptr, 0, number);
  // Abandoning does not remove the request: its end is still recorded, and Take may still be
  // called.
  EXPECT_TRUE(relay->Take().ended);
}

// A browser that took the last bytes may close at once; the bytes the waiting callback
// queued were delivered, so the library must not take them for refused.
TEST_F(LibraryRelayTest, BytesTakenBeforeTheBrowserLeftAreNotRefused) {
  const std::shared_ptr<LibraryRelay> relay = Start();
  ASSERT_TRUE(relay);
  Header(number, "HTTP/1.1 200 OK\r\nContent-Length: 262145\r\n\r\n");
  const std::string last(LibraryRelay::kHighWater + 1, 'c');
  // Fills the queue exactly to the mark and returns at once; the single byte sent next is the one
  // that has to wait.
  EXPECT_EQ(LibraryRelay::OnData(last.data(), LibraryRelay::kHighWater, number), 0);
  auto blocked = std::async(std::launch::async, [&] {
    return LibraryRelay::OnData(last.data(), 1, number);
  });
  EXPECT_EQ(blocked.wait_for(300ms), std::future_status::timeout);
  size_t taken = 0;
  for (const std::string& piece : relay->Take().body) taken += piece.size();
  // The count includes the byte of the call that is still waiting: its bytes are queued first and
  // it waits afterwards.
  EXPECT_EQ(taken, last.size());
  // Follows the Take at once, so the callback may wake to find the relay already abandoned. Its
  // result must depend on whether its bytes were taken, which is why it is 0 here and -1 in the
  // test where nothing was taken.
  relay->Abandon();
  ASSERT_EQ(blocked.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(blocked.get(), 0);
  EXPECT_EQ(LibraryRelay::OnData(last.data(), 10, number), -1) << "later bytes have nowhere to go";
  LibraryRelay::OnData(nullptr, 0, number);
}

// A cached fragment comes in one 2 MiB call; the relay holds only a slice of it at a time
// beyond the high-water mark, and the browser gets every byte in order.
TEST_F(LibraryRelayTest, ALargeCallIsQueuedASliceAtATime) {
  const std::shared_ptr<LibraryRelay> relay = Start();
  ASSERT_TRUE(relay);
  // 2 << 20 is 2097152 bytes, the length the header below states.
  const std::string fragment = test::VideoBytes(2 << 20, 3);
  Header(number, "HTTP/1.1 200 OK\r\nContent-Length: 2097152\r\n\r\n");
  auto call = std::async(std::launch::async, [&] {
    return LibraryRelay::OnData(fragment.data(), static_cast<int32_t>(fragment.size()), number);
  });
  std::string received;
  size_t largest = 0;
  // The limit makes a relay that stops delivering fail the test instead of looping without end.
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (received.size() < fragment.size() && std::chrono::steady_clock::now() < deadline) {
    // The pause gives the callback time to fill the queue again, so that the batches grow as large
    // as the relay lets them.
    std::this_thread::sleep_for(20ms);
    size_t batch = 0;
    for (const std::string& piece : relay->Take().body) {
      batch += piece.size();
      received += piece;
    }
    largest = std::max(largest, batch);
  }
  ASSERT_EQ(call.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(call.get(), 0);
  // Compared inside EXPECT_TRUE so that a failure prints the size received and not two strings of
  // 2 MiB.
  EXPECT_TRUE(received == fragment) << received.size();
  // A slice is added while the queue is at or below the mark, and then the call waits, so one
  // batch can exceed the mark by one slice at most.
  EXPECT_LE(largest, LibraryRelay::kHighWater + LibraryRelay::kSlice);
  LibraryRelay::OnData(nullptr, 0, number);
}

// How many empty calls make the end depends on the header: with Content-Length: 0, or with no
// header at all, the first one ends the request. The 304, 204 and 301 here state no length, and
// for them the first empty call is not yet the end.
TEST_F(LibraryRelayTest, TheLastEmptyCallEndsTheRequest) {
  const struct {
    const char* header;  // null: the origin never answered
    int emptyCallsToEnd;
  } cases[] = {
      {"HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n", 1},
      {"HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n", 1},
      {"HTTP/1.1 304 Not Modified\r\n\r\n", 2},
      {"HTTP/1.1 204 No Content\r\n\r\n", 2},
      {"HTTP/1.1 301 Moved Permanently\r\nLocation: /x\r\n\r\n", 2},
      {nullptr, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.header ? c.header : "no header");
    const std::shared_ptr<LibraryRelay> relay = Start();
    ASSERT_TRUE(relay);
    if (c.header) Header(number, c.header);
    // The count starts after the header's own closing call, which goes to OnHeader and is not one
    // of these. Checking after each call catches an end that comes too early as well as one that
    // is missing.
    for (int call = 1; call <= c.emptyCallsToEnd; ++call) {
      LibraryRelay::OnData(nullptr, 0, number);
      EXPECT_EQ(relay->Take().ended, call == c.emptyCallsToEnd) << "after empty call " << call;
    }
  }
}

}  // namespace
}  // namespace strumio::tool
