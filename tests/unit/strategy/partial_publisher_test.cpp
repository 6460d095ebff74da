#include "strategy/partial_publisher.h"

#include <gtest/gtest.h>

#include <string>

#include "common/url_encoding.h"

namespace strumio {
namespace {

constexpr uint32_t kFragment = 2097152;

std::string Digest(char c) {
  return std::string(32, c);
}

// The metafile text of a publication body.
std::string MetafileOf(const std::string& body) {
  const size_t from = body.find("&metafile=");
  const size_t to = body.find("&timestamp=");
  if (from == std::string::npos || to == std::string::npos) return "-";
  return body.substr(from + 10, to - from - 10);
}

TEST(PartialPublisher, TheKnownFrontAtMostOnceASecond) {
  // Four fragments: the last is never published partially.
  PartialPublisher publisher(7, "http://v/a.mp4", 3 * kFragment + 10, "video/mp4");
  const std::string head = "1\r\nhttp://v/a.mp4 " + std::to_string(3 * kFragment + 10) +
                           "\r\nvideo/mp4\r\n\r\n";
  struct Step {
    int64_t index;  // saved before Next; -1 none
    uint32_t count;
    uint32_t now;
    std::string published;  // digests listed, empty for no publication
  } steps[] = {
      {1, kFragment, 0, ""},               // 0 missing: nothing to say yet
      {0, kFragment, 10, "AB"},            // the first goes out at once
      {2, kFragment, 500, ""},             // within the second
      {-1, 0, 1009, ""},                   //
      {-1, 0, 1010, "ABC"},                // a second after the last
      {-1, 0, 5000, ""},                   // nothing new
      {3, 10, 6000, ""},                   // the last fragment never
      {2, kFragment - 1, 7000, ""},        // a fragment cut short changes nothing
  };
  for (const Step& step : steps) {
    if (step.index == 0) publisher.Saved(0, Digest('A'), step.count);
    if (step.index == 1) publisher.Saved(1, Digest('B'), step.count);
    if (step.index == 2) publisher.Saved(2, Digest('C'), step.count);
    if (step.index == 3) publisher.Saved(3, Digest('D'), step.count);
    const std::string body = publisher.Next(step.now);
    std::string expected;
    for (char c : step.published) expected += Digest(c) + "\r\n";
    if (step.published.empty()) {
      EXPECT_EQ(body, "") << step.now;
    } else {
      EXPECT_EQ(MetafileOf(body), UrlComponentEncode(head + expected)) << step.now;
      EXPECT_TRUE(body.ends_with("&partial=1")) << body;
      EXPECT_NE(body.find("&list=" + UrlComponentEncode("http://v/a.mp4\r\n")), std::string::npos);
    }
  }
}

TEST(PartialPublisher, ItsThreadPostsWhatIsSaved) {
  PartialPublisher publisher(7, "http://v/b.mp4", 3 * kFragment, "video/mp4");
  std::mutex lock;
  std::condition_variable posted;
  std::vector<std::string> bodies;
  ASSERT_TRUE(publisher.Start([&](const std::string& body) {
    std::lock_guard guard(lock);
    bodies.push_back(body);
    posted.notify_all();
  }));
  publisher.Saved(0, Digest('A'), kFragment);
  std::unique_lock guard(lock);
  ASSERT_TRUE(posted.wait_for(guard, std::chrono::seconds(10), [&] { return !bodies.empty(); }));
  EXPECT_NE(MetafileOf(bodies[0]).find(Digest('A')), std::string::npos);
  guard.unlock();
  publisher.Stop();
}

}  // namespace
}  // namespace strumio
