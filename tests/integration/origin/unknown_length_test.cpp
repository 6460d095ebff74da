// A body whose length the origin did not state, or stated beyond what the library can
// hold, may have been cut short by a close: it goes to the proxy as it came, but its
// metafile is not published, or peers would serve a truncated video as the whole one.

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <ostream>
#include <string>

#include "origin_world.h"
#include "strumio/strumio.h"
#include "support/test_origin.h"

namespace strumio::test {
namespace {

using namespace std::chrono_literals;

struct LengthCase {
  const char* name;
  std::optional<const char*> contentLength;  // the header's value; no header when unset
};

void PrintTo(const LengthCase& c, std::ostream* out) {
  *out << c.name;
}

class UnknownLength : public ::testing::TestWithParam<LengthCase> {};

TEST_P(UnknownLength, ABodyCutByACloseReachesTheProxyButIsNotPublished) {
  const LengthCase& c = GetParam();
  OriginWorld world;
  ASSERT_TRUE(world.Start());
  constexpr size_t kSent = 300000;
  const std::string video = VideoBytes(400000);
  TestOrigin::Response response;
  response.header = "HTTP/1.1 200 OK\r\nContent-Type: video/x-flv\r\n";
  if (c.contentLength) response.header += std::string("Content-Length: ") + *c.contentLength + "\r\n";
  response.header += "\r\n";
  response.body = video;
  response.closeAfter = kSent;
  TestOrigin origin(response);
  const std::string url = origin.Url("/v.flv");

  ASSERT_TRUE(Init("length-user", 0, world.CacheDir().c_str(), 0));
  const std::string header =
      "GET /v.flv HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(origin.Port()) + "\r\n\r\n";
  const int32_t request = FetchData(header.c_str(), 0, url.c_str(), 0, RecordHeader, RecordData);
  ASSERT_GT(request, 0);
  ASSERT_TRUE(WaitForBodyEnds(request, 1, 30s));
  ASSERT_TRUE(WaitUntilRequestsDeleted());

  const ProxyCalls calls = ProxyCallsOf(request);
  EXPECT_TRUE(calls.body == video.substr(0, kSent)) << calls.body.size() << " bytes";
  EXPECT_EQ(calls.bodyEmptyCalls, 1);
  EXPECT_NE(world.MetafileAnswer(url).substr(0, 4), "OK\r\n");
  EXPECT_EQ(world.LogText().find("is posting metafile"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(
    Origin, UnknownLength,
    ::testing::Values(LengthCase{"NoContentLength", std::nullopt},
                      LengthCase{"ContentLengthAbove2To31", "3000000000"},
                      LengthCase{"ContentLengthLongerThanSent", "400000"}),
    [](const ::testing::TestParamInfo<LengthCase>& info) { return info.param.name; });

}  // namespace
}  // namespace strumio::test
