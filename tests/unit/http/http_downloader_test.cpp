#include "http/http_downloader.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "common/video_context.h"
#include "handover_driver.h"
#include "support/loopback.h"
#include "support/scripted_server.h"
#include "support/test_origin.h"

namespace strumio::test {
namespace {

// The type is that of fragmentEnd, so expected ends can be written as plain int32_t sums. Stream
// offsets are int64_t and widen this constant first.
constexpr int32_t kFragment = HttpDownloader::kFragmentSize;

// The request number has to be that of the TestProxy and StrategyStandIn in use. Tests that don't
// drive the downloader need neither, since no callback runs.
std::unique_ptr<HttpDownloader> MakeDownloader(int32_t request, const std::string& url) {
  return std::make_unique<HttpDownloader>(request, url, &TestProxy::SendHeader,
                                          &TestProxy::SendData);
}

TEST(HttpDownloaderUrl, SplitsHostPortAndPath) {
  struct Case {
    const char* url;
    const char* host;
    const char* port;
    const char* path;
    bool tls = false;
  };
  const Case cases[] = {
      {"http://video.example:81/v/a.flv?start=5", "video.example", "81", "/v/a.flv?start=5"},
      {"http://video.example/v/a.flv", "video.example", "80", "/v/a.flv"},
      {"http://video.example/v/a b.flv", "video.example", "80", "/v/a"},
      {"http://video.example", "video.example", "80", ""},
      {"https://video.example/v/a.mp4", "video.example", "443", "/v/a.mp4", true},
      {"https://127.0.0.1:8443/v/a.mp4", "127.0.0.1", "8443", "/v/a.mp4", true},
      {"http:///v/a.flv", "", "", ""},
      {"http://:81/v/a.flv", "", "", ""},
      {"ftp://video.example/v/a.flv", "", "", ""},
      {"httpss://video.example/v/a.flv", "", "", ""},
      {"", "", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    const auto downloader = MakeDownloader(NextRequestNumber(), c.url);
    EXPECT_EQ(downloader->host(), c.host);
    EXPECT_EQ(downloader->port(), c.port);
    EXPECT_EQ(downloader->path(), c.path);
    EXPECT_EQ(downloader->tls(), c.tls);
  }
}

// The matching URLs have /tv/, exactly eight digits and an .mp4 name. Directories before /tv/ or
// after the digits and a query behind the name don't matter. Each failing case breaks one of these
// conditions, so a loosened match shows up in the trace of its URL.
TEST(HttpDownloaderRequest, VersionHeaderOnlyForItsUrlFamily) {
  const std::string header =
      "GET /x HTTP/1.1\r\nHost: h\r\nReferer: http://page.example/p?q=1\r\n\r\n";
  // The version line is expected as the last header line, between the Referer line and the empty
  // line. The version is taken from LibraryVersion() so that a new library version does not change
  // the expectation.
  const std::string versioned =
      "GET /x HTTP/1.1\r\nHost: h\r\nReferer: http://page.example/p?q=1"
      "\r\nX-Velmo-Video: " +
      LibraryVersion() + "\r\n\r\n";
  struct Case {
    const char* url;
    bool versioned;
  };
  const Case cases[] = {
      {"http://h/tv/20261218/clip.mp4", true},   {"http://h/a/tv/20261218/b/clip.mp4?key=1", true},
      {"http://h/tv/2026121/clip.mp4", false},    // seven digits
      {"http://h/tv/202612180/clip.mp4", false},  // nine digits
      {"http://h/tv/20261218/clip.flv", false},  {"http://h/youku/clip.mp4", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    const auto downloader = MakeDownloader(NextRequestNumber(), c.url);
    // The count leaves out the terminating NUL. The version line is added within this call, as
    // requestHeader() is compared right after it.
    downloader->SetRequestHeader(header.c_str(), static_cast<int32_t>(header.size()));
    EXPECT_EQ(downloader->requestHeader(), c.versioned ? versioned : header);
    // The Referer is the same with and without the version line, and it keeps its query, which
    // shows that the value runs to its line end and not into the line put behind it.
    EXPECT_EQ(downloader->GetReferer(), "http://page.example/p?q=1");
  }
}

// The name is matched letter by letter and needs one blank behind the colon. The lower-case name
// and the form without a blank give an empty Referer, the same answer as a header that has no such
// line.
TEST(HttpDownloaderRequest, RefererOnlyInItsExactForm) {
  const struct {
    const char* header;
    const char* referer;
  } cases[] = {
      {"GET / HTTP/1.1\r\nReferer: http://r.example/\r\n\r\n", "http://r.example/"},
      {"GET / HTTP/1.1\r\nreferer: http://r.example/\r\n\r\n", ""},
      {"GET / HTTP/1.1\r\nReferer:http://r.example/\r\n\r\n", ""},
      {"GET / HTTP/1.1\r\nHost: h\r\n\r\n", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.header);
    const auto downloader = MakeDownloader(NextRequestNumber(), "http://h/v.flv");
    downloader->SetRequestHeader(c.header, static_cast<int32_t>(std::string(c.header).size()));
    EXPECT_EQ(downloader->GetReferer(), c.referer);
  }
  // A null header leaves everything as it was.
  const auto downloader = MakeDownloader(NextRequestNumber(), "http://h/v.flv");
  // The count of 10 is deliberate in effect: null must be recognised by the pointer, as the length
  // gives no hint that there is nothing to read.
  downloader->SetRequestHeader(nullptr, 10);
  EXPECT_EQ(downloader->requestHeader(), "");
}

// SetRequestHeader comes before AddRequestHeaderLine here, so the line is put into the proxy's
// header. Where no header was set, AddRequestHeaderLine works on the default request instead.
TEST(HttpDownloaderRequest, RangeLineGoesBeforeTheEmptyLine) {
  const std::string header = "GET /v.flv HTTP/1.1\r\nHost: h\r\n\r\n";
  const auto given = MakeDownloader(NextRequestNumber(), "http://h/v.flv");
  given->SetRequestHeader(header.c_str(), static_cast<int32_t>(header.size()));
  // The line is passed without a line end; the expected text shows that AddRequestHeaderLine
  // supplies it and keeps the single empty line at the end.
  given->AddRequestHeaderLine("Range: bytes=6393856-");
  EXPECT_EQ(given->requestHeader(),
            "GET /v.flv HTTP/1.1\r\nHost: h\r\nRange: bytes=6393856-\r\n\r\n");

  // Without a proxy header the default request carries the line; on port 80 its Host
  // line is the host alone.
  const auto standard = MakeDownloader(NextRequestNumber(), "http://h.example/v.flv?x=1");
  // The default request can be read straight after this call, before any connection, and it is
  // built from the URL's path, query and host.
  standard->AddRequestHeaderLine("Range: bytes=5-");
  const std::string& request = standard->requestHeader();
  // rfind with position 0 tests for a prefix. The match stops at "User-Agent: ", so the value of
  // that line is left open.
  EXPECT_EQ(request.rfind("GET /v.flv?x=1 HTTP/1.1\r\nHost: h.example\r\nUser-Agent: ", 0), 0u)
      << request;
  // The added line has to be the last one, directly behind the Connection line; an empty line in
  // front of it would end the header early and turn the range into body bytes.
  EXPECT_NE(request.find("\r\nConnection: keep-alive\r\nRange: bytes=5-\r\n\r\n"),
            std::string::npos)
      << request;
}

// What the origin receives: the proxy's header byte for byte, the default request built
// from the URL, or the header with the version line.
TEST(HttpDownloaderRequest, ReachesTheOrigin) {
  // One origin serves all the cases of the loop, so its list of received requests grows from case
  // to case.
  TestOrigin origin(TestOrigin::Ok("0123456789"));
  const std::string host = "127.0.0.1:" + std::to_string(origin.Port());
  // The double blank, the trailing tab and the unusual name would be lost if the header were
  // parsed and written out anew, so they show whether it is passed on unchanged.
  const std::string proxyHeader = "GET /tv/20261218/v.mp4 HTTP/1.1\r\nHost: " + host +
                                  "\r\nX-Odd:  spaced\t\r\nCookie: a=b\r\n\r\n";
  // With header set, expected is the complete request. With nullopt the default request is used
  // and expected is just its beginning.
  struct Case {
    std::string path;
    std::optional<std::string> header;
    std::string expected;
  };
  // The first two cases send the same proxy header, whose request line names the /tv/ path, but
  // use different URLs. The version line appears just for the second, so the constructor's URL
  // decides and not the request line. For that expectation substr cuts the last two bytes, the
  // empty line, and the version line with its own "\r\n\r\n" takes their place.
  const Case cases[] = {
      {"/plain/v.flv", proxyHeader, proxyHeader},
      {"/tv/20261218/v.mp4", proxyHeader,
       proxyHeader.substr(0, proxyHeader.size() - 2) + "X-Velmo-Video: " + LibraryVersion() +
           "\r\n\r\n"},
      {"/plain/v.flv?a=1", std::nullopt, "GET /plain/v.flv?a=1 HTTP/1.1\r\nHost: " + host + "\r\n"},
  };
  // Counts the requests over the whole loop, because the origin's list is not emptied between
  // cases.
  std::size_t seen = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    const int32_t request = NextRequestNumber();
    TestProxy proxy(request);
    StrategyStandIn strategy(request);
    const auto downloader = MakeDownloader(request, origin.Url(c.path));
    if (c.header) downloader->SetRequestHeader(c.header->c_str(), c.header->size());
    const DriveOutcome outcome = strategy.Drive(*downloader, "0123456789", 0, true);
    EXPECT_EQ(downloader->result, 0);
    EXPECT_EQ(proxy.body, "0123456789");
    // back() is this case's request once the list has grown to seen entries; the third case waits
    // for three. Without the wait, the request of the case before could be compared.
    ASSERT_TRUE(origin.Requests().WaitForCount(++seen, std::chrono::seconds(5)));
    const std::string received = origin.Requests().Requests().back().header;
    if (c.header)
      EXPECT_EQ(received, c.expected);
    else
      EXPECT_EQ(received.rfind(c.expected, 0), 0u) << received;
  }
}

// response with its header padded to exactly size bytes.
TestOrigin::Response Padded(TestOrigin::Response response, std::size_t size) {
  // The header must already end with "\r\n\r\n", as the pad line is inserted two bytes before its
  // end, in front of the empty line.
  const std::string pad = "X-Pad: ";
  // The pad line adds 7 bytes of name, the filler and 2 bytes of line end. A 55-byte header padded
  // to 80 gets 80 - 55 - 7 - 2 = 16 filler bytes, and 55 + 25 makes 80. size must be at least 9
  // more than the header's length, since the unsigned subtraction would wrap below that.
  const std::size_t missing = size - response.header.size() - pad.size() - 2;
  response.header.insert(response.header.size() - 2, pad + std::string(missing, 'p') + "\r\n");
  return response;
}

// A header of exactly size bytes in front of body, with Content-Length.
TestOrigin::Response SizedOk(std::string body, std::size_t size) {
  return Padded(TestOrigin::Ok(std::move(body)), size);
}

// Changes how the response is sent and leaves its bytes alone, so the expectations for header and
// body stay those of the plain response.
TestOrigin::Response Delivered(TestOrigin::Response response, TestOrigin::Delivery delivery) {
  response.delivery = delivery;
  return response;
}

// Takes both parts as given and adds no line end, length or type, which lets a case send a
// malformed header or a body that the header does not announce.
TestOrigin::Response Raw(std::string header, std::string body) {
  TestOrigin::Response response;
  response.header = std::move(header);
  response.body = std::move(body);
  return response;
}

// One exchange with the test origin (or a URL of its own) and what must come of it.
struct OriginCase {
  // Also becomes the test's name through the lambda at the end of the table, so it must be unique
  // and consist of letters, digits and underscores.
  const char* name;
  // A function, so large bodies are not copied into the table. The test calls it up to three
  // times, for the origin, the body and the header, so it must return the same bytes at each call.
  std::function<TestOrigin::Response()> response;
  // Expected outcome.
  bool started;
  // In this table -1 means that no connection was made, -2 a failed header or a body that could
  // not be read, and -3 a refusal by SendData during the body. A refusal before that shows its -3
  // in the log while the result is -2.
  int32_t result;
  std::vector<int32_t> handoverEnds;  // fragmentEnd at each fragment end, in order
  // Counts received body bytes, refused ones included: 700 in the case that refuses all of them.
  // -1 leaves it unchecked, which works only together with refuseBodyAfter, because the test
  // otherwise compares the proxy's byte count with this value.
  int32_t bodyTotal;
  std::vector<std::string> logLines;  // each must appear in the video log
  // Further expectations; -1 or null: not checked.
  const char* code = nullptr;
  // For a response without a usable length the downloader ends with the number of bytes received
  // here, while a body cut short keeps the announced length: 3,000,000 in EarlyClose, though
  // 2,500,000 came.
  int32_t contentLength = -1;
  // An int and not a bool, because it has three states: -1 not checked, 0 expected false, 1
  // expected true.
  int hasContentLength = -1;
  // Is expected of headerEndCalls too. A value of 1 in a started case also makes the test compare
  // the proxy's header with the origin's byte for byte.
  int headerCalls = -1;
  int emptyDataCalls = -1;
  int32_t headerBytes = -1;
  // Size of the first data run the proxy gets. In the cases that set it, it equals the whole body,
  // so the body must have come in the same receive as the header.
  int32_t firstRun = -1;
  const char* contentType = nullptr;
  // Set-up other than the default.
  const char* url = nullptr;  // instead of the origin's
  // Null leaves the downloader with its default request.
  const char* requestHeader = nullptr;
  bool refuseHeader = false;
  // The limit decides where a run is refused. With 2,500,000 and a body of 3,000,000 bytes the
  // first fragment is complete and handed over, but the second never reaches its end.
  int64_t refuseBodyAfter = -1;
};

// GoogleTest finds this by argument-dependent lookup and prints the name for a failing case; its
// fallback would be a dump of the object's bytes.
void PrintTo(const OriginCase& c, std::ostream* out) {
  *out << c.name;
}

// Bytes that are no HTTP response: no Start, no header for the proxy, a log line.
OriginCase NoStatusLine(const char* name, std::function<TestOrigin::Response()> response) {
  // bodyTotal of 0 also demands an empty proxy body, so the three bytes behind the bad code in
  // CodeNotThreeDigits must go nowhere. With started false, Drive gives the go signal without
  // waiting for Start.
  return OriginCase{.name = name,
                    .response = std::move(response),
                    .started = false,
                    .result = -2,
                    .handoverEnds = {},
                    .bodyTotal = 0,
                    .logLines = {"cannot find response code.", "Read Header failed: -2"},
                    .headerCalls = 0};
}

// A response whose code has no body: the header, the empty data call at once, and an
// empty body range.
OriginCase Bodyless(const char* name, const char* code,
                    std::function<TestOrigin::Response()> response) {
  // A valid response still ends with -2, because reading an empty body range counts as a failed
  // read. contentLength must be 0 even where the header announces 40 bytes, and the header itself
  // is compared byte for byte since headerCalls is 1.
  return OriginCase{
      .name = name,
      .response = std::move(response),
      .started = true,
      .result = -2,
      .handoverEnds = {},
      .bodyTotal = 0,
      .logLines = {std::string("response code is ") + code + ".", "Download failed: -2"},
      .code = code,
      .contentLength = 0,
      .headerCalls = 1,
      .emptyDataCalls = 1};
}

// Has no state of its own; proxy, strategy, log and origin are built anew in the test body, so
// cases can run alone or in any order.
class HttpDownloaderOrigin : public ::testing::TestWithParam<OriginCase> {};

TEST_P(HttpDownloaderOrigin, GivesTheOutcomeOfItsCase) {
  const OriginCase& c = GetParam();
  // Stands before the downloader so that lines logged from its construction on are captured too.
  VideoLogCapture log;
  TestOrigin origin(c.response());
  const int32_t request = NextRequestNumber();
  TestProxy proxy(request);
  proxy.refuseHeader = c.refuseHeader;
  proxy.refuseBodyAfter = c.refuseBodyAfter;
  StrategyStandIn strategy(request);
  // The origin runs even when a case brings its own URL; it is simply not contacted then.
  const auto downloader = MakeDownloader(request, c.url ? c.url : origin.Url("/video.flv"));
  if (c.requestHeader)
    downloader->SetRequestHeader(c.requestHeader, static_cast<int32_t>(strlen(c.requestHeader)));
  const std::string body = c.response().body;

  const DriveOutcome outcome = strategy.Drive(*downloader, body, 0, c.started);
  // Taken after Drive, when the downloader has been joined and can log nothing more for this
  // request.
  const std::string logText = log.Take();

  EXPECT_EQ(outcome.started, c.started);
  // End and kStopped are expected of failed cases as well: a failure must finish the exchange like
  // a success does, or a strategy waiting for the end would hang.
  EXPECT_TRUE(outcome.ended);
  EXPECT_EQ(downloader->status, HttpDownloader::kStopped);
  EXPECT_EQ(downloader->result, c.result);
  if (c.bodyTotal >= 0) {
    EXPECT_EQ(downloader->bodyTotal, c.bodyTotal);
  }
  std::vector<int32_t> ends;
  for (const Handover& handover : outcome.handovers) {
    EXPECT_TRUE(handover.fragmentEnded);
    EXPECT_TRUE(handover.bytesMatch) << "fragment " << handover.fragment;
    // ends still lacks the current entry, so its size is the next expected fragment. For 2,500,000
    // bytes it is 0 at the first hand-over and 1 at the second, which rules out gaps, repeats and
    // a changed order.
    EXPECT_EQ(handover.fragment, static_cast<int16_t>(ends.size()));
    ends.push_back(handover.fragmentEnd);
  }
  EXPECT_EQ(ends, c.handoverEnds);
  // Whatever was accepted is the start of the body, each byte once.
  EXPECT_EQ(proxy.body, body.substr(0, proxy.body.size()));
  // Without a refusal, received and delivered counts must agree. With one, the downloader has
  // counted bytes that the proxy did not take.
  if (c.refuseBodyAfter < 0) {
    EXPECT_EQ(proxy.body.size(), static_cast<std::size_t>(c.bodyTotal));
  }
  EXPECT_FALSE(proxy.headerAfterData);
  EXPECT_FALSE(proxy.bytesAfterEnd);
  // Searches for parts of the text, so the order of the lines and anything logged besides them are
  // not checked.
  for (const std::string& line : c.logLines)
    EXPECT_NE(logText.find(line), std::string::npos) << line;
  if (c.code) {
    EXPECT_EQ(downloader->GetResponseCode(), c.code);
  }
  if (c.contentLength >= 0) {
    EXPECT_EQ(downloader->contentLength, c.contentLength);
  }
  if (c.hasContentLength >= 0) {
    EXPECT_EQ(downloader->hasContentLength, c.hasContentLength == 1);
  }
  if (c.headerCalls >= 0) {
    EXPECT_EQ(proxy.headerCalls, c.headerCalls);
    // Holds for the refused header too: the proxy is expected to see one header call and one
    // header end there.
    EXPECT_EQ(proxy.headerEndCalls, c.headerCalls);
  }
  if (c.emptyDataCalls >= 0) {
    EXPECT_EQ(proxy.emptyDataCalls, c.emptyDataCalls);
  }
  if (c.headerBytes >= 0) {
    EXPECT_EQ(proxy.header.size(), static_cast<std::size_t>(c.headerBytes));
  }
  // A header that the proxy refused is left out of this comparison, because such a case has
  // started false.
  if (c.headerCalls == 1 && c.started) {
    EXPECT_EQ(proxy.header, c.response().header);
  }
  if (c.firstRun >= 0) {
    // Has to be an assertion that leaves the test, as front() on an empty vector is undefined.
    ASSERT_FALSE(proxy.runSizes.empty());
    EXPECT_EQ(proxy.runSizes.front(), c.firstRun);
  }
  if (c.contentType) {
    EXPECT_EQ(downloader->GetContentType(), c.contentType);
  }
}

// Makes the bytes of a size once and keeps them, since several cases share sizes of millions of
// bytes. The reference stays valid while other sizes are added, because std::map does not move its
// elements. The lock covers lookup and filling; a finished string is not changed again, so callers
// read it without the lock.
const std::string& Body(std::size_t size) {
  static std::map<std::size_t, std::string> bodies;
  static std::mutex lock;
  std::lock_guard guard(lock);
  auto [found, added] = bodies.try_emplace(size);
  if (added) found->second = VideoBytes(size);
  return found->second;
}

// Bytes of a fixed seed, none of them a line end.
std::string RandomBytes(std::size_t size) {
  // The seed is the size, so equal sizes give equal bytes, which the repeated calls of a case's
  // response need. The output of mt19937 is fixed by the C++ standard, so a failure can be
  // repeated on another platform.
  std::mt19937 random(static_cast<uint32_t>(size));
  std::string bytes(size, '\0');
  for (char& byte : bytes) {
    // Draws again for a line end, so the "\r\n\r\n" that a case appends is the first in the
    // header: 3,000 random bytes make a header of exactly 3,004.
    do {
      byte = static_cast<char>(random() & 0xff);
    } while (byte == '\r' || byte == '\n');
  }
  return bytes;
}

// 2,500,000 bytes: one whole fragment and a short one.
constexpr int32_t kTwoAndAHalf = 2500000;
// With fragments of 2,097,152 bytes these are 2,097,152 and 402,848. The second end comes from the
// end of the body and not from a full buffer.
const std::vector<int32_t> kTwoAndAHalfEnds = {kFragment, kTwoAndAHalf - kFragment};

INSTANTIATE_TEST_SUITE_P(
    Cases, HttpDownloaderOrigin,
    ::testing::Values(
        OriginCase{.name = "HeaderAndBodyInOneSegment",
                   .response = [] { return SizedOk(Body(700), 300); },
                   .started = true,
                   .result = 0,
                   .handoverEnds = {700},
                   .bodyTotal = 700,
                   .logLines = {"copy readed content 700"},
                   .code = "200",
                   .contentLength = 700,
                   .hasContentLength = 1,
                   .headerCalls = 1,
                   .emptyDataCalls = 0,
                   .headerBytes = 300,
                   .firstRun = 700,
                   .contentType = "video/mp4"},
        OriginCase{.name = "HeaderByteByByte",
                   .response =
                       [] {
                         // The closing "\r\n\r\n" can arrive spread over several receives, so it
                         // must be looked for in all the bytes gathered so far and not in the
                         // latest receive.
                         return Delivered(TestOrigin::Ok(Body(5000)),
                                          TestOrigin::Delivery::kHeaderByteByByte);
                       },
                   .started = true,
                   .result = 0,
                   .handoverEnds = {5000},
                   .bodyTotal = 5000,
                   .logLines = {"response header is"},
                   .code = "200",
                   .contentLength = 5000,
                   .hasContentLength = 1,
                   .headerCalls = 1,
                   .emptyDataCalls = 0},
        OriginCase{.name = "NoContentLength",
                   .response = [] { return TestOrigin::Ok(Body(kTwoAndAHalf), false); },
                   .started = true,
                   .result = 0,
                   .handoverEnds = kTwoAndAHalfEnds,
                   .bodyTotal = kTwoAndAHalf,
                   .logLines = {"Cannot find content length in header", "recv no data"},
                   .code = "200",
                   .contentLength = kTwoAndAHalf,
                   .hasContentLength = 0},
        OriginCase{
            .name = "LengthNameInOtherCase",
            .response =
                [] { return Raw("HTTP/1.1 200 OK\r\ncontent-length: 10\r\n\r\n", Body(10)); },
            .started = true,
            .result = 0,
            .handoverEnds = {10},
            .bodyTotal = 10,
            .logLines = {"No match", "Cannot find content type"},
            .code = "200",
            .contentLength = 10,
            .hasContentLength = 0,
            .contentType = "Unknown"},
        OriginCase{.name = "ContentTypeOf40Characters",
                   .response =
                       [] {
                         // The two literals join to 39 + 1 = 40 characters, which need 41 bytes
                         // with the terminating NUL. The value is then reported as "Unknown" and
                         // not cut short, and the body is still delivered and handed over.
                         return TestOrigin::Ok(Body(10), true,
                                               "video/x-forty-characters-long-type-name"
                                               "1");
                       },
                   .started = true,
                   .result = 0,
                   .handoverEnds = {10},
                   .bodyTotal = 10,
                   .logLines = {"valuesize too small, 41 bytes needed"},
                   .contentType = "Unknown"},
        NoStatusLine("StatusLineOfOneWord", [] { return Raw("HTTP/1.1\r\n\r\n", ""); }),
        NoStatusLine("EmptyStatusLine", [] { return Raw("\r\n\r\n", ""); }),
        OriginCase{.name = "StatusLineWithBlanksAndNoReason",
                   .response = [] { return Raw(" \t HTTP/1.1 \t 200\r\n\r\n", Body(3)); },
                   .started = true,
                   .result = 0,
                   .handoverEnds = {3},
                   .bodyTotal = 3,
                   .logLines = {"Cannot find content length"},
                   .code = "200",
                   .contentLength = 3,
                   .hasContentLength = 0},
        OriginCase{.name = "LengthBeyond32Bits",
                   .response =
                       [] {
                         // 2,147,483,648 is one more than an int32_t can hold. The length is
                         // dropped instead of wrapping to a negative number, and the body runs
                         // until the connection closes, which gives 3.
                         return Raw("HTTP/1.1 200 OK\r\nContent-Length: 2147483648\r\n\r\n",
                                    Body(3));
                       },
                   .started = true,
                   .result = 0,
                   .handoverEnds = {3},
                   .bodyTotal = 3,
                   .logLines = {"content length is too long"},
                   .contentLength = 3,
                   .hasContentLength = 0},
        OriginCase{.name = "LengthOf32Digits",
                   .response =
                       [] {
                         // Here the text is already too long: 32 digits and a NUL need 33 bytes.
                         // The value must be dropped whole, as a shortened run of digits could
                         // pass for a real length.
                         return Raw("HTTP/1.1 200 OK\r\nContent-Length: " + std::string(32, '9') +
                                        "\r\n\r\n",
                                    Body(3));
                       },
                   .started = true,
                   .result = 0,
                   .handoverEnds = {3},
                   .bodyTotal = 3,
                   .logLines = {"valuesize too small, 33 bytes needed"},
                   .contentLength = 3,
                   .hasContentLength = 0},
        OriginCase{.name = "NulBytesInHeader",
                   .response =
                       [] {
                         // An array and not a pointer, so that sizeof counts past the NUL inside
                         // the literal. Content-Length stands behind that NUL and has to be found,
                         // so the search for header fields must not stop there.
                         const char header[] =
                             "HTTP/1.1 200 OK\r\nX-Nul: a\0b\r\nContent-Length: 3\r\n\r\n";
                         // The explicit size keeps the inner NUL and drops the literal's own
                         // terminator. Built from the pointer alone, the string would end after
                         // "X-Nul: a", at 25 bytes.
                         return Raw(std::string(header, sizeof header - 1), Body(3));
                       },
                   .started = true,
                   .result = 0,
                   .handoverEnds = {3},
                   .bodyTotal = 3,
                   .logLines = {},
                   .code = "200",
                   .contentLength = 3,
                   .hasContentLength = 1,
                   .headerCalls = 1},
        Bodyless("NoContent204", "204", [] { return TestOrigin::NoBody("204 No Content"); }),
        Bodyless("NotModified304", "304", [] { return TestOrigin::NoBody("304 Not Modified"); }),
        OriginCase{.name = "HeaderOfExactly10240Bytes",
                   .response = [] { return TestOrigin::LongHeader(10240); },
                   .started = true,
                   .result = -2,
                   .handoverEnds = {},
                   .bodyTotal = 0,
                   .logLines = {"Download failed: -2"},
                   .code = "200",
                   .contentLength = 0,
                   .headerCalls = 1,
                   .headerBytes = 10240},
        OriginCase{.name = "HeaderOver10240Bytes",
                   .response = [] { return TestOrigin::LongHeader(10241); },
                   .started = false,
                   .result = -2,
                   .handoverEnds = {},
                   .bodyTotal = 0,
                   .logLines = {"Bad response header, cannot find header end.10240 bytes readed",
                                "Read Header failed: -2"},
                   .headerCalls = 0},
        OriginCase{.name = "EarlyClose",
                   .response = [] { return TestOrigin::EarlyClose(Body(3000000), kTwoAndAHalf); },
                   .started = true,
                   .result = 0,
                   .handoverEnds = kTwoAndAHalfEnds,
                   .bodyTotal = kTwoAndAHalf,
                   .logLines = {"recv no data"},
                   .code = "200",
                   .contentLength = 3000000,
                   .hasContentLength = 1},
        NoStatusLine("GarbageStatusLine", [] { return TestOrigin::Garbage(); }),
        // Bytes that are no HTTP response never reach the proxy as a header, whether or
        // not an empty line comes, and the downloader does not wait for one.
        NoStatusLine("HelloAndAnEmptyLine", [] { return Raw("HELLO\r\n\r\n", ""); }),
        NoStatusLine("HelloKeptOpen",
                     [] {
                       // Since the connection stays open, no close can end the header read. The
                       // five bytes alone must show that this is no status line; otherwise the run
                       // would wait for more.
                       TestOrigin::Response response = Raw("HELLO", "");
                       response.keepOpen = true;
                       return response;
                     }),
        NoStatusLine("RandomBytesWithAnEmptyLine",
                     [] { return Raw(RandomBytes(3000) + "\r\n\r\n", RandomBytes(500)); }),
        NoStatusLine("CodeNotThreeDigits",
                     [] { return Raw("HTTP/1.1 2x0 OK\r\nContent-Length: 3\r\n\r\n", Body(3)); }),
        // A code without a body: the proxy has been told that the body is empty, so bytes
        // the origin sends anyway go nowhere.
        Bodyless("MovedWithABody", "301",
                 [] {
                   // Content-Length and body agree at 40 bytes, yet none of them are counted or
                   // delivered: the code 301 outweighs the announced length. The 302 further down
                   // is treated differently and passes its body on.
                   return Raw(
                       "HTTP/1.1 301 Moved Permanently\r\nLocation: http://127.0.0.1/v\r\n"
                       "Content-Length: 40\r\n\r\n",
                       Body(40));
                 }),
        Bodyless("NotModifiedWithBytesBehind", "304",
                 [] {
                   // Bytes are added behind a header that is meant to stand alone. bodyTotal must
                   // stay 0 although 5,000 bytes follow.
                   TestOrigin::Response response = TestOrigin::NoBody("304 Not Modified");
                   response.body = Body(5000);
                   return response;
                 }),
        // Only 200 and 206 bodies are video: an error page goes to the proxy as it
        // came, but never to the strategy as fragments.
        OriginCase{.name = "NotFoundPage",
                   .response =
                       [] {
                         // The page is longer than a fragment on purpose of coverage: with
                         // 3,000,000 bytes a fragment end would occur in the middle and another at
                         // the end if the page were treated as video, so the empty handoverEnds
                         // tests both.
                         return Raw(
                             "HTTP/1.1 404 Not Found\r\nContent-Type: text/html\r\n"
                             "Content-Length: 3000000\r\n\r\n",
                             Body(3000000));
                       },
                   .started = true,
                   .result = 0,
                   .handoverEnds = {},
                   .bodyTotal = 3000000,
                   .logLines = {},
                   .code = "404",
                   .contentLength = 3000000,
                   .headerCalls = 1,
                   .emptyDataCalls = 0},
        OriginCase{.name = "ServerErrorPageWithoutLength",
                   .response =
                       [] {
                         // Without a length the page ends when the connection closes, and
                         // contentLength then becomes the 2,500,000 bytes received, just as it
                         // does for a video.
                         return Raw("HTTP/1.1 500 Internal Server Error\r\n\r\n",
                                    Body(kTwoAndAHalf));
                       },
                   .started = true,
                   .result = 0,
                   .handoverEnds = {},
                   .bodyTotal = kTwoAndAHalf,
                   .logLines = {"recv no data"},
                   .code = "500",
                   .contentLength = kTwoAndAHalf,
                   .hasContentLength = 0},
        OriginCase{.name = "FoundPageWithTheHeader",
                   .response =
                       [] {
                         // The page comes in the same receive as the header, so it takes the path
                         // for bytes read along with the header, not the one for later receives;
                         // neither may hand over fragments.
                         return Raw(
                             "HTTP/1.1 302 Found\r\nLocation: http://127.0.0.1/v\r\n"
                             "Content-Length: 900\r\n\r\n",
                             Body(900));
                       },
                   .started = true,
                   .result = 0,
                   .handoverEnds = {},
                   .bodyTotal = 900,
                   .logLines = {},
                   .code = "302",
                   .firstRun = 900},
        OriginCase{.name = "PartialContentIsVideo",
                   .response =
                       [] {
                         // No Content-Range line is sent and the fragments still count from 0, so
                         // a 206 code by itself does not shift the position.
                         return Raw("HTTP/1.1 206 Partial Content\r\nContent-Length: " +
                                        std::to_string(kTwoAndAHalf) + "\r\n\r\n",
                                    Body(kTwoAndAHalf));
                       },
                   .started = true,
                   .result = 0,
                   .handoverEnds = kTwoAndAHalfEnds,
                   .bodyTotal = kTwoAndAHalf,
                   .logLines = {},
                   .code = "206"},
        OriginCase{
            .name = "HeaderWithoutEnd",
            .response = [] { return TestOrigin::Unterminated(); },
            .started = false,
            .result = -2,
            .handoverEnds = {},
            .bodyTotal = 0,
            .logLines = {"Bad response header, cannot find header end.", "Read Header failed: -2"},
            .headerCalls = 0},
        OriginCase{.name = "SendHeaderRefuses",
                   .response = [] { return TestOrigin::Ok(Body(1000)); },
                   .started = false,
                   .result = -2,
                   .handoverEnds = {},
                   .bodyTotal = 0,
                   .logLines = {"Callback SendHeader Error", "Read Header failed: -3"},
                   .headerCalls = 1,
                   .refuseHeader = true},
        OriginCase{.name = "SendDataRefusesBytesThatCameWithTheHeader",
                   .response = [] { return SizedOk(Body(700), 300); },
                   .started = true,
                   .result = -2,
                   .handoverEnds = {},
                   .bodyTotal = 700,
                   .logLines = {"Callback SendData Error", "CopyReadedContent failed: -3"},
                   .refuseBodyAfter = 0},
        OriginCase{.name = "SendDataRefusesDuringTheBody",
                   .response = [] { return TestOrigin::Ok(Body(3000000)); },
                   .started = true,
                   .result = -3,
                   .handoverEnds = {kFragment},
                   .bodyTotal = -1,  // replaced below: depends on the receive sizes
                   .logLines = {"Callback SendData Error", "Download failed: -3"},
                   .refuseBodyAfter = 2500000},
        OriginCase{.name = "UrlWithoutHost",
                   .response = [] { return TestOrigin::Ok(Body(10)); },
                   .started = false,
                   .result = -1,
                   .handoverEnds = {},
                   .bodyTotal = 0,
                   .logLines = {"Cannot find the host in url", "getaddrinfo failed"},
                   .url = "http:///video.flv"},
        OriginCase{.name = "RequestHeaderWithoutEmptyLine",
                   .response = [] { return TestOrigin::Ok(Body(10)); },
                   .started = false,
                   .result = -2,
                   .handoverEnds = {},
                   .bodyTotal = 0,
                   .logLines = {"request header has no end"},
                   .requestHeader = "GET /video.flv HTTP/1.1\r\nHost: 127.0.0.1\r\n"}),
    [](const ::testing::TestParamInfo<OriginCase>& info) { return std::string(info.param.name); });

// A plain test beside the table, because its URL needs a port without a listener, found at run
// time. It is not part of the Cases instantiation, so a filter on that prefix leaves it out.
TEST(HttpDownloaderOrigin, RefusedConnection) {
  VideoLogCapture log;
  const int32_t request = NextRequestNumber();
  TestProxy proxy(request);
  StrategyStandIn strategy(request);
  // The port is free, so the system refuses the connection. The result is -1, the same as for a
  // URL without a host.
  const auto downloader = MakeDownloader(request, LoopbackUrl(FreeLoopbackPort(), "/v.flv"));
  const DriveOutcome outcome = strategy.Drive(*downloader, "", 0, false);
  EXPECT_FALSE(outcome.started);
  EXPECT_TRUE(outcome.ended);
  EXPECT_EQ(downloader->result, -1);
  EXPECT_EQ(proxy.headerCalls, 0);
  EXPECT_NE(log.Take().find("Unable to connect to server!"), std::string::npos);
}

// Stop at the first fragment end: the downloader finishes that hand-over and ends
// without reading further.
TEST(HttpDownloaderHandover, StopsAfterTheFragmentInHand) {
  TestOrigin::Response response = TestOrigin::Ok(Body(5000000));
  // The origin does not close the connection, so the run can't end because the data ran out; Stop
  // has to be what ends it.
  response.keepOpen = true;
  TestOrigin origin(response);
  const int32_t request = NextRequestNumber();
  TestProxy proxy(request);
  StrategyStandIn strategy(request);
  const auto downloader = MakeDownloader(request, origin.Url("/v.flv"));
  // The callback runs while the downloader waits for the answer to its hand-over, so the stop is
  // in place before another receive can begin.
  const DriveOutcome outcome =
      strategy.Drive(*downloader, Body(5000000), 0, true, [](HttpDownloader& d) { d.Stop(); });
  ASSERT_EQ(outcome.handovers.size(), 1u);
  EXPECT_TRUE(outcome.handovers[0].bytesMatch);
  EXPECT_TRUE(outcome.ended);
  // A requested stop is no failure, even though 5,000,000 bytes were announced.
  EXPECT_EQ(downloader->result, 0);
  // An exact match also shows that no receive reached past the fragment's end; bytes beyond it
  // would be counted here.
  EXPECT_EQ(downloader->bodyTotal, kFragment);
  EXPECT_EQ(proxy.body, Body(5000000).substr(0, kFragment));
}

// With notifyEachReceive every receive is handed over too, the fill showing how far the
// fragment has come; fragment ends still come with fragmentEnded.
TEST(HttpDownloaderHandover, NotifiesEachReceive) {
  constexpr int32_t kSize = 3000000;
  TestOrigin origin(TestOrigin::Ok(Body(kSize)));
  const int32_t request = NextRequestNumber();
  TestProxy proxy(request);
  StrategyStandIn strategy(request);
  const auto downloader = MakeDownloader(request, origin.Url("/v.flv"));
  // Set before Drive starts the downloader, so it applies from the first receive.
  downloader->notifyEachReceive = true;
  const DriveOutcome outcome = strategy.Drive(*downloader, Body(kSize), 0, true);
  EXPECT_EQ(downloader->result, 0);
  EXPECT_EQ(proxy.body, Body(kSize));
  std::vector<int32_t> ends;
  std::size_t receives = 0;
  for (const Handover& handover : outcome.handovers) {
    EXPECT_TRUE(handover.bytesMatch) << handover.fragment << " " << handover.fragmentEnd;
    // A receive that completes a fragment leads to two hand-overs, one for the receive and one for
    // the end. The two kinds are therefore counted apart.
    if (handover.fragmentEnded)
      ends.push_back(handover.fragmentEnd);
    else
      ++receives;
  }
  EXPECT_EQ(ends, (std::vector<int32_t>{kFragment, kSize - kFragment}));
  // Every receive but the one that came with the header.
  EXPECT_EQ(receives, proxy.runSizes.size() - 1);
}

// A continued request whose first body bytes come in the same receive as the header:
// wherever they end, before, on or past the fragment's end, the body goes on from there
// and reaches the proxy whole.
TEST(HttpDownloaderHandover, ContinuesBehindTheBytesThatCameWithTheHeader) {
  constexpr int32_t kHeaderBytes = 80;
  // The first read takes at most 10,240 bytes. Behind a header of 80 bytes this leaves room for
  // 10,160 body bytes, and the cases place the fragment's end around that point.
  constexpr int32_t kWithHeader = HttpDownloader::kMaxHeaderBytes - kHeaderBytes;
  constexpr int32_t kBody = 60000;
  struct Case {
    const char* name;
    int32_t fill;  // offset of the first body byte in fragment 1
    std::vector<std::pair<int16_t, int32_t>> handovers;
  };
  // Take fragments of 2,097,152 bytes. A fill of 2,086,991 plus 10,160 ends at 2,097,151, so the
  // next receive completes fragment 1, which is handed over, and 49,839 bytes go to fragment 2.
  // One byte further, fragment 1 ends with the header's receive and is passed over without a
  // hand-over; fragment 2 gets 49,840. In the last case one byte already lies in fragment 2, which
  // ends at 49,841.
  const Case cases[] = {
      {"EndsOneShortOfTheFragmentEnd",
       kFragment - kWithHeader - 1,
       {{1, kFragment}, {2, kBody - kWithHeader - 1}}},
      {"EndsOnTheFragmentEnd", kFragment - kWithHeader, {{2, kBody - kWithHeader}}},
      {"EndsPastTheFragmentEnd", kFragment - kWithHeader + 1, {{2, kBody - kWithHeader + 1}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const int64_t offset = int64_t{kFragment} + c.fill;
    // Reaches from the start of the video to the end of this body, because Drive compares
    // fragments by their position in the whole video while the origin sends just the last 60,000
    // bytes.
    const std::string& video = Body(static_cast<std::size_t>(offset + kBody));
    const std::string body = video.substr(static_cast<std::size_t>(offset));
    const TestOrigin::Response response = Padded(
        Raw("HTTP/1.1 206 Partial Content\r\nContent-Length: " + std::to_string(kBody) + "\r\n\r\n",
            body),
        kHeaderBytes);

    VideoLogCapture log;
    TestOrigin origin(response);
    const int32_t request = NextRequestNumber();
    TestProxy proxy(request);
    StrategyStandIn strategy(request);
    const auto downloader = MakeDownloader(request, origin.Url("/v.flv"));
    // Index and fill tell the downloader where in the video the body begins, and they must match
    // the offset given to Drive. No Range line is needed, since the origin sends its scripted
    // response whatever is asked.
    downloader->fragmentIndex = 1;
    downloader->fragmentFill = c.fill;
    // The proxy of a continued request already has a header, so this response's header is read but
    // not passed on.
    downloader->sendHeader = false;
    const DriveOutcome outcome = strategy.Drive(*downloader, video, offset, true);

    // The case holds only when the first receive brought the whole first 10,240 bytes.
    ASSERT_NE(log.Take().find("copy readed content " + std::to_string(kWithHeader)),
              std::string::npos);
    EXPECT_EQ(downloader->result, 0);
    EXPECT_EQ(downloader->bodyTotal, kBody);
    EXPECT_TRUE(proxy.body == body) << "the proxy got " << proxy.body.size() << " bytes";
    std::vector<std::pair<int16_t, int32_t>> handovers;
    for (const Handover& handover : outcome.handovers) {
      EXPECT_TRUE(handover.bytesMatch) << "fragment " << handover.fragment;
      handovers.emplace_back(handover.fragment, handover.fragmentEnd);
    }
    // Compares fragment numbers as well as ends, so a wrongly handed-over fragment 1 fails even if
    // fragment 2 is right.
    EXPECT_EQ(handovers, c.handovers);
  }
}

// A downloader that continues a request after a strategy change takes only the rest of
// the video: a 206 that starts at the byte it asked for. Any other answer would land in
// the middle of what the proxy already has.
TEST(HttpDownloaderRange, ContinuesOnlyBehindA206AtTheAskedByte) {
  const std::string rest(5000, 'v');
  struct Case {
    const char* name;
    std::string header;
    bool takes;
  };
  const Case cases[] = {
      {"206AtTheByte",
       "HTTP/1.1 206 Partial Content\r\nContent-Range: bytes 1000-5999/6000\r\n"
       "Content-Length: 5000\r\n\r\n",
       true},
      {"206Elsewhere",
       "HTTP/1.1 206 Partial Content\r\nContent-Range: bytes 10000-14999/16000\r\n"
       "Content-Length: 5000\r\n\r\n",
       false},
      {"206WithoutItsRange", "HTTP/1.1 206 Partial Content\r\nContent-Length: 5000\r\n\r\n",
       false},
      {"WholeVideo", "HTTP/1.1 200 OK\r\nContent-Length: 5000\r\n\r\n", false},
      {"ErrorPage", "HTTP/1.1 416 Range Not Satisfiable\r\nContent-Length: 5000\r\n\r\n",
       false},
  };
  for (const Case& c : cases) {
    std::string asked;
    ScriptedServer server([&](int fd) {
      asked = ReadRequestHeader(fd).value_or("");
      SendAll(fd, c.header + rest);
    });
    const int32_t request = NextRequestNumber();
    TestProxy proxy(request);
    StrategyStandIn strategy(request);
    const auto downloader = MakeDownloader(request, server.Url("/v.flv"));
    downloader->AddRequestHeaderLine("Range: bytes=1000-");
    downloader->rangeStart = 1000;
    downloader->sendHeader = false;
    downloader->fragmentIndex = 0;
    downloader->fragmentFill = 1000;
    const DriveOutcome outcome = strategy.Drive(*downloader, std::string(1000, 'x') + rest, 1000,
                                                false);
    EXPECT_NE(asked.find("\r\nRange: bytes=1000-\r\n"), std::string::npos) << c.name;
    EXPECT_EQ(outcome.started, c.takes) << c.name;
    EXPECT_EQ(proxy.body, c.takes ? rest : "") << c.name;
    EXPECT_EQ(downloader->result, c.takes ? 0 : -2) << c.name;
    EXPECT_EQ(proxy.headerCalls, 0) << c.name;
  }
}

}  // namespace
}  // namespace strumio::test
