// Requests that cannot succeed still end as the proxy expects: one end-of-body call, last,
// a result code in the report and a log line that says why, and nothing half-written under
// a fragment's final name.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <ostream>
#include <string>

#include "origin_world.h"
#include "strumio/strumio.h"
#include "support/test_origin.h"

namespace strumio::test {
namespace {

using namespace std::chrono_literals;

struct BadCase {
  const char* name;
  enum class Origin { kNginx, kNoHost, kGarbage } origin;
  bool headerWithoutEnd;
  bool uncreatableCache;
  const char* logLine;     // written for this request
  const char* httpResult;  // in the download report
  bool bodyArrives;        // the body still goes to the proxy
};

// GoogleTest finds this overload by argument-dependent lookup and prints the case name in place of
// the struct's raw bytes.
void PrintTo(const BadCase& c, std::ostream* out) {
  *out << c.name;
}

class BadInput : public ::testing::TestWithParam<BadCase> {};

TEST_P(BadInput, EndsTheBodyOnceWithAResultAndALogLineAndLeavesNoFragmentBehind) {
  const BadCase& c = GetParam();
  OriginWorld world;
  ASSERT_TRUE(world.Start());
  TestOrigin garbage(TestOrigin::Garbage());
  // Longer than one fragment of 2097152 bytes, so a body that arrives spans two: 2097152 and
  // 902848 bytes.
  const std::string video = VideoBytes(3000000);
  std::string url = world.Publish("v.flv", video);
  // Nothing stands between the second and third slash, so the host is empty.
  if (c.origin == BadCase::Origin::kNoHost) url = "http:///v.flv";
  if (c.origin == BadCase::Origin::kGarbage) url = garbage.Url("/v.flv");
  std::string header = world.RequestHeaderFor("/v.flv");
  // Cuts the CRLF of the closing empty line, so the last header line still ends but the header
  // doesn't.
  if (c.headerWithoutEnd) header.resize(header.size() - 2);
  // The parent folder "absent" is never made here, and the last check expects it still missing
  // after the request.
  const std::filesystem::path cache =
      c.uncreatableCache ? world.Root() / "absent" / "cache" : world.CacheDir();

  ASSERT_TRUE(Init("bad-user", 0, cache.c_str(), 0));
  const int32_t request = FetchData(header.c_str(), 0, url.c_str(), 0, RecordHeader, RecordData);
  ASSERT_GT(request, 0);
  ASSERT_TRUE(WaitForBodyEnds(request, 1, 30s));
  // Waiting for deletion as well as the body's end lets a late callback be recorded and the report
  // reach the log before either is read.
  ASSERT_TRUE(WaitUntilRequestsDeleted());

  const ProxyCalls calls = ProxyCallsOf(request);
  EXPECT_EQ(calls.bodyEmptyCalls, 1);
  EXPECT_FALSE(calls.bytesAfterEnd);
  if (c.bodyArrives) {
    // A plain comparison keeps a mismatch from printing megabytes of video.
    EXPECT_TRUE(calls.body == video);
  } else {
    EXPECT_TRUE(calls.body.empty());
  }
  const std::string log = world.LogText();
  EXPECT_NE(log.find(c.logLine), std::string::npos) << c.logLine;
  // The closing "&" makes the match exact: "-2" can't be satisfied by "-20".
  EXPECT_NE(log.find(std::string("&httpresult=") + c.httpResult + "&"), std::string::npos)
      << "the download report carries the result " << c.httpResult;
  EXPECT_TRUE(Listing(cache).empty());
  EXPECT_FALSE(std::filesystem::exists(world.Root() / "absent"));
}

// The first three cases fail before any body arrives. In the last only storing fails, so the
// result stays 0 and the whole video is delivered. The names become test name suffixes, so they
// must be unique and free of spaces and punctuation.
INSTANTIATE_TEST_SUITE_P(
    Origin, BadInput,
    ::testing::Values(BadCase{"UrlWithoutHost", BadCase::Origin::kNoHost, false, false,
                              "Cannot find the host in url", "-1", false},
                      BadCase{"HeaderWithoutEmptyLine", BadCase::Origin::kNginx, true, false,
                              "request header has no end", "-2", false},
                      BadCase{"GarbageStatusLine", BadCase::Origin::kGarbage, false, false,
                              "Read Header failed: -2", "-2", false},
                      BadCase{"CacheDirectoryCannotBeCreated", BadCase::Origin::kNginx, false, true,
                              "Cannot create file", "0", true}),
    [](const ::testing::TestParamInfo<BadCase>& info) { return info.param.name; });

}  // namespace
}  // namespace strumio::test
