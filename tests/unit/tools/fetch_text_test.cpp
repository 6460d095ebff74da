// The texts and header values strumio fetch works out.

#include "fetch_text.h"

#include <gtest/gtest.h>

namespace strumio::tool {
namespace {

// Time left is the missing bytes over the speed, and the speed counts just the bytes of this run:
// 40 of 64 MiB with 32 kept is 8 MiB in 1 s, so the missing 24 take 3 s. An hour or more adds a
// field, as 8191 s becomes 2:16:31. With no bytes yet there is no speed to divide by, so the time
// shows as dashes. Without a total, the share and the time left give way to the elapsed seconds.
TEST(ProgressText, ShowsTheShareAndTheTimeLeftWhenTheTotalIsKnown) {
  constexpr uint64_t kMiB = 1 << 20;
  const struct {
    uint64_t bytes;
    std::optional<uint64_t> total;
    double seconds;
    uint64_t kept;
    const char* text;
  } cases[] = {
      {16 * kMiB, 64 * kMiB, 2.0, 0, "16.0 MiB of 64.0 MiB  25%  8.0 MiB/s  0:06 left"},
      {0, 64 * kMiB, 0.0, 0, "0.0 MiB of 64.0 MiB  0%  0.0 MiB/s  --:-- left"},
      {64 * kMiB, 64 * kMiB, 8.0, 0, "64.0 MiB of 64.0 MiB  100%  8.0 MiB/s  0:00 left"},
      // Bytes kept from before count in the share, not in the speed.
      {40 * kMiB, 64 * kMiB, 1.0, 32 * kMiB, "40.0 MiB of 64.0 MiB  62%  8.0 MiB/s  0:03 left"},
      {1 * kMiB, 8192 * kMiB, 1.0, 0, "1.0 MiB of 8192.0 MiB  0%  1.0 MiB/s  2:16:31 left"},
      {3 * kMiB, std::nullopt, 1.5, 0, "3.0 MiB  2.0 MiB/s  1.5 s"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(ProgressText(c.bytes, c.total, c.seconds, c.kept), c.text);
}

// A relative location replaces the last path segment of the base and drops the base's query, while
// one starting with two slashes takes just the scheme from it. Surrounding spaces are cut off. An
// empty location or a scheme other than http and https gives no URL, so a redirect cannot lead to
// something that is not fetched over HTTP.
TEST(ResolveLocation, FollowsAbsoluteHostAndFolderRelativeLocations) {
  const char* const base = "http://127.0.0.1:8080/dir/page.mp4?x=1";
  const struct {
    const char* location;
    std::optional<std::string> url;
  } cases[] = {
      {"http://127.0.0.2/v.mp4", "http://127.0.0.2/v.mp4"},
      {"HTTPS://127.0.0.2/v.mp4", "HTTPS://127.0.0.2/v.mp4"},
      {"/v.mp4", "http://127.0.0.1:8080/v.mp4"},
      {"v.mp4?y=2", "http://127.0.0.1:8080/dir/v.mp4?y=2"},
      {"//127.0.0.3/v.mp4", "http://127.0.0.3/v.mp4"},
      {" /v.mp4 ", "http://127.0.0.1:8080/v.mp4"},
      {"", std::nullopt},
      {"ftp://127.0.0.1/v.mp4", std::nullopt},
      {"javascript:alert(1)", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(ResolveLocation(base, c.location), c.url) << c.location;
  // A base without any path counts as the root folder, so a slash has to be put in between.
  EXPECT_EQ(ResolveLocation("http://127.0.0.1", "v.mp4"), "http://127.0.0.1/v.mp4");
}

// Either side of the slash may be unknown, but not both. A reversed range, a trailing space,
// another unit or a number beyond 64 bits makes the whole value invalid instead of giving a
// partial result.
TEST(ParseContentRange, TakesTheFirstByteAndTheTotal) {
  const struct {
    const char* value;
    bool valid;
    std::optional<uint64_t> first, total;
  } cases[] = {
      {"bytes 1000-2999/3000", true, 1000, 3000},
      {"bytes 0-0/1", true, 0, 1},
      {"bytes 5-9/*", true, 5, std::nullopt},
      {"bytes */3000", true, std::nullopt, 3000},
      {"bytes 9-5/3000", false, {}, {}},
      {"bytes */*", false, {}, {}},
      {"bytes 1-2/3 ", false, {}, {}},
      {"items 1-2/3", false, {}, {}},
      {"bytes 99999999999999999999-1/3", false, {}, {}},
  };
  for (const auto& c : cases) {
    const std::optional<ContentRange> range = ParseContentRange(c.value);
    ASSERT_EQ(range.has_value(), c.valid) << c.value;
    if (!range) continue;
    EXPECT_EQ(range->first, c.first) << c.value;
    EXPECT_EQ(range->total, c.total) << c.value;
  }
}

TEST(HeaderValue, FindsAFieldByNameWithoutCase) {
  // The odd spacing and the lower-case name are deliberate: the value must come back trimmed, and
  // a missing field must be nullopt, not an empty string.
  const std::string header =
      "HTTP/1.1 302 Found\r\nlocation:  /next \r\nContent-Length: 0\r\n\r\n";
  EXPECT_EQ(HeaderValue(header, "Location"), "/next");
  EXPECT_EQ(HeaderValue(header, "content-length"), "0");
  EXPECT_EQ(HeaderValue(header, "Content-Range"), std::nullopt);
}

}  // namespace
}  // namespace strumio::tool
