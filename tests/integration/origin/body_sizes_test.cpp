// Whole requests through the exported functions against nginx and the tracker.

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "origin_world.h"
#include "strumio/strumio.h"

namespace strumio::test {
namespace {

using namespace std::chrono_literals;

// The parameter is the body size in bytes, so each size runs and fails as a test of its own.
class BodySizes : public ::testing::TestWithParam<size_t> {};

TEST_P(BodySizes, ProxyGetsHeaderAndBodyExactlyAndCacheAndTrackerHoldTheVideo) {
  const size_t size = GetParam();
  OriginWorld world;
  ASSERT_TRUE(world.Start());
  const std::string video = VideoBytes(size);
  const std::string url = world.Publish("v.flv", video);
  ASSERT_TRUE(Init("it-user", 0, world.CacheDir().c_str(), 0));
  const std::string header = world.RequestHeaderFor("/v.flv");
  const int32_t request = FetchData(header.c_str(), 0, url.c_str(), 0, RecordHeader, RecordData);
  ASSERT_GT(request, 0);
  ASSERT_TRUE(WaitForBodyEnds(request, 1, 60s));
  // The end-of-body call alone is too early to look: a second end call or late bytes could still
  // follow, and the copy taken below would miss them.
  ASSERT_TRUE(WaitUntilRequestsDeleted(20s));

  const ProxyCalls calls = ProxyCallsOf(request);
  // Date is blanked on both sides, since the two responses may be made in different seconds.
  // Everything else must match byte for byte.
  EXPECT_EQ(OriginWorld::WithoutDate(calls.header), world.RawResponseHeader(header));
  EXPECT_EQ(calls.headerCalls, 1);
  EXPECT_EQ(calls.headerEnds, 1);
  EXPECT_FALSE(calls.headerEndedFirst);
  EXPECT_EQ(calls.body.size(), video.size());
  EXPECT_TRUE(calls.body == video) << "the body differs from the file";
  EXPECT_EQ(calls.bodyEmptyCalls, 1) << "one end-of-body call";
  EXPECT_FALSE(calls.bytesAfterEnd) << "the end-of-body call comes last";

  std::map<std::string, uint64_t> expectedFiles;
  std::string expectedMetafile =
      "1\r\n" + url + " " + std::to_string(size) + "\r\nvideo/x-flv\r\n\r\n";
  // 5000000 bytes give fragments of 2097152, 2097152 and 805696 bytes, so three cached files and
  // three MD5 lines after the blank line. An empty body gives none, and the cache must then be
  // empty.
  for (const auto& [md5, bytes] : FragmentsOf(video)) {
    expectedFiles[md5] = bytes;
    expectedMetafile += md5 + "\r\n";
  }
  EXPECT_EQ(Listing(world.CacheDir()), expectedFiles);

  const std::string answer = world.MetafileAnswer(url);
  // The limit applies to publishing, not to caching: 102399 bytes still have to leave one fragment
  // in the cache, but no metafile.
  if (size >= 102400) {
    EXPECT_EQ(answer, "OK\r\n" + expectedMetafile);
  } else {
    EXPECT_NE(answer.substr(0, 4), "OK\r\n") << answer;
    EXPECT_EQ(world.LogText().find("is posting metafile"), std::string::npos);
  }
}

// The sizes sit on the edges: nothing at all, one byte below and exactly at the publishing limit,
// exactly two fragments, two and a short third, and 32 full fragments.
INSTANTIATE_TEST_SUITE_P(Origin, BodySizes,
                         ::testing::Values(size_t{0}, size_t{102399}, size_t{102400},
                                           size_t{4194304}, size_t{5000000}, size_t{64} << 20),
                         [](const ::testing::TestParamInfo<size_t>& info) {
                           return "Bytes" + std::to_string(info.param);
                         });

// An error page longer than a fragment reaches the proxy as it came, but it is no video:
// nothing of it is cached as a fragment and no metafile is published for its URL.
TEST(ErrorPage, ReachesTheProxyButNeitherTheCacheNorTheTracker) {
  OriginWorld world("error_page 404 /page404.html;");
  ASSERT_TRUE(world.Start());
  const std::string page = VideoBytes(3000000);
  const std::string pageUrl = world.Publish("page404.html", page);
  // Cutting at the last slash keeps nginx's host and port, so the missing file is asked of the
  // same server that holds the error page.
  const std::string url = pageUrl.substr(0, pageUrl.rfind('/')) + "/absent.flv";
  ASSERT_TRUE(Init("it-user", 0, world.CacheDir().c_str(), 0));
  const std::string header = world.RequestHeaderFor("/absent.flv");
  const int32_t request = FetchData(header.c_str(), 0, url.c_str(), 0, RecordHeader, RecordData);
  ASSERT_GT(request, 0);
  ASSERT_TRUE(WaitForBodyEnds(request, 1, 60s));
  ASSERT_TRUE(WaitUntilRequestsDeleted(20s));

  const ProxyCalls calls = ProxyCallsOf(request);
  // Searching backwards from position 0 can only match at the start, so this is a prefix test.
  EXPECT_EQ(calls.header.rfind("HTTP/1.1 404 ", 0), 0u) << calls.header;
  EXPECT_TRUE(calls.body == page) << "the proxy got " << calls.body.size() << " bytes";
  EXPECT_EQ(calls.bodyEmptyCalls, 1);
  EXPECT_FALSE(calls.bytesAfterEnd);
  EXPECT_TRUE(Listing(world.CacheDir()).empty());
  EXPECT_NE(world.MetafileAnswer(url).substr(0, 4), "OK\r\n");
  EXPECT_EQ(world.LogText().find("is posting metafile"), std::string::npos);
}

}  // namespace
}  // namespace strumio::test
