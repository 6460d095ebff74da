#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "http/origin_ranges.h"
#include "support/nginx_server.h"
#include "support/temp_dir.h"
#include "support/video_bytes.h"

namespace strumio::test {
namespace {

constexpr uint32_t kFragment = 2097152;

// Ranges of the second fragment of a video nginx serves, on one kept connection, whatever
// the server does with it between the calls.
TEST(OriginRangesNginx, RangesComeByteExactOnAKeptConnectionAndAnythingElseFails) {
  const std::string video = VideoBytes(2 * kFragment + 5000);
  struct Case {
    const char* name;
    std::string serverConfig;
    bool served;  // the origin answers ranges at all
  };
  const Case cases[] = {
      {"KeptAlive", "", true},
      {"ClosedAfterEachAnswer", "keepalive_timeout 0;", true},
      {"NoRanges", "max_ranges 0;", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir root("strumio-www");
    root.WriteFile("v.flv", video);
    NginxServer nginx({root.Path(), c.serverConfig, ""});
    ASSERT_TRUE(nginx.Start());
    const std::string host = "127.0.0.1";
    const std::string port = std::to_string(nginx.Port());
    OriginRanges ranges(host, port, false, {},
                        "HEAD /v.flv HTTP/1.1\r\nHost: " + host + ":" + port +
                            "\r\nRange: bytes=0-\r\n\r\n");
    // Twice, so that the second call runs on what the first left.
    const std::vector<std::vector<OriginRanges::Range>> calls = {
        {{kFragment, kFragment + 1023}, {kFragment + 4096, kFragment + 600000},
         {2 * kFragment - 1, 2 * kFragment - 1}},
        {{2 * kFragment, 2 * kFragment + 4999}},
    };
    uint64_t expected = 0;
    for (const auto& call : calls) {
      const uint32_t base = call.front().first / kFragment * kFragment;
      std::vector<uint8_t> into(kFragment, 0);
      const bool fetched = ranges.Fetch(base, call, into.data());
      EXPECT_EQ(fetched, c.served);
      if (!fetched) continue;
      for (const auto& [first, last] : call) {
        expected += last - first + 1;
        EXPECT_TRUE(std::string_view(reinterpret_cast<const char*>(into.data()) + (first - base),
                                     last - first + 1) ==
                    std::string_view(video).substr(first, last - first + 1))
            << "bytes " << first << "-" << last;
      }
    }
    EXPECT_EQ(ranges.bytes(), expected);
    // A range past the video's end is no range of it.
    std::vector<uint8_t> into(kFragment);
    EXPECT_FALSE(ranges.Fetch(3 * kFragment, {{3 * kFragment, 3 * kFragment + 9}}, into.data()));
  }
}

}  // namespace
}  // namespace strumio::test
