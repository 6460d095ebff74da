#include "common/regex.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace strumio {
namespace {

TEST(Regex, FullMatchTakesTheWholeText) {
  const Regex drag("(http:\\/\\/.*\\/tv\\/[0-9]{8}\\/.*\\.mp4)\\?start=[0-9]*&key=.*");
  ASSERT_TRUE(drag.Valid()) << drag.ErrorText();
  const struct {
    const char* text;
    bool matches;
    const char* capture;
  } cases[] = {
      {"http://h/tv/20261218/a.mp4?start=10&key=k", true, "http://h/tv/20261218/a.mp4"},
      {"http://h/tv/20261218/a.mp4?start=&key=", true, "http://h/tv/20261218/a.mp4"},
      {"http://h/tv/20261218/a.mp4?start=10", false, ""},
      {"xhttp://h/tv/20261218/a.mp4?start=10&key=k", false, ""},
      {"http://h/tv/2026121/a.mp4?start=10&key=k", false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    std::string capture = "unchanged";
    EXPECT_EQ(drag.FullMatch(c.text, &capture), c.matches);
    if (c.matches) {
      EXPECT_EQ(capture, c.capture);
    }
  }
  // A match of a prefix or a suffix is not a whole match.
  const Regex digits("[0-9]+");
  EXPECT_TRUE(digits.FullMatch("2026"));
  EXPECT_FALSE(digits.FullMatch("2026x"));
  EXPECT_FALSE(digits.FullMatch("x2026"));
  EXPECT_FALSE(digits.FullMatch(""));
}

TEST(Regex, SearchFindsTheFirstCaptureAnywhere) {
  const Regex length("\nContent-Length: ([0-9]+)");
  const std::string header =
      "HTTP/1.1 200 OK\r\nServer: x\r\nContent-Length: 5000000\r\nContent-Length: 7\r\n\r\n";
  std::string_view value;
  EXPECT_GT(length.Search(header, &value), 0);
  EXPECT_EQ(value, "5000000");
  // The subject ends where the caller says, NUL bytes included.
  const std::string withNul = std::string("a\0b\nContent-Length: 12", 23);
  EXPECT_GT(length.Search(withNul, &value), 0);
  EXPECT_EQ(value, "12");
  EXPECT_EQ(length.Search(std::string_view(withNul).substr(0, 20), &value), Regex::kNoMatch);
  EXPECT_EQ(length.Search("HTTP/1.1 200 OK\r\ncontent-length: 5\r\n"), Regex::kNoMatch);
  EXPECT_EQ(length.Search(std::string_view()), Regex::kNoMatch);
  // An optional group that does not take part gives an empty capture.
  const Regex optional("a(b)?c");
  value = "unchanged";
  EXPECT_GT(optional.Search("xacx", &value), 0);
  EXPECT_TRUE(value.empty());
}

TEST(Regex, InvalidPatternSaysWhereAndNeverMatches) {
  Regex broken("ab(c");
  EXPECT_FALSE(broken.Valid());
  EXPECT_EQ(broken.ErrorOffset(), 4);
  EXPECT_FALSE(broken.ErrorText().empty());
  EXPECT_FALSE(broken.FullMatch("ab(c"));
  EXPECT_EQ(broken.Search("ab(c"), Regex::kCompileFailed);
  // Moving keeps the compiled pattern with its new owner.
  Regex moved = Regex("[0-9]{8}");
  broken = std::move(moved);
  EXPECT_TRUE(broken.Valid());
  EXPECT_TRUE(broken.FullMatch("20261218"));
}

// Where regular expression engines read the same syntax differently, every build reads
// it one way: '.' takes a carriage return but no line feed, '$' also matches before a line
// feed that ends the subject, a ']' first in a set is a member.
TEST(Regex, LineEndsAndSetsReadTheSameEverywhere) {
  const struct {
    const char* pattern;
    std::string text;
    bool whole;
    bool found;
  } cases[] = {
      {"a.c", "a\rc", true, true},      {"a.c", "a\nc", false, false},
      {"a.*z", "a\r\nz", false, false}, {"ab$", "xab\n", false, true},
      {"ab$", "xab\n\n", false, false}, {"ab$", "ab\n", false, true},
      {"[.]", "x", false, false},       {"a\\.c", "abc", false, false},
      {"[]a]+", "]a]", true, true},     {"[^]a]", "]", false, false},
      {"[^]a]", "b", true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pattern);
    const Regex regex(c.pattern);
    ASSERT_TRUE(regex.Valid()) << regex.ErrorText();
    EXPECT_EQ(regex.FullMatch(c.text), c.whole);
    EXPECT_EQ(regex.Search(c.text) > 0, c.found);
  }
}

// The first alternative that leads to a match wins, as does the shortest lazy repeat, and
// a subject far longer than any stack of recursive matching still matches on a thread.
TEST(Regex, CapturesTakeTheFirstWayAndLongSubjectsMatch) {
  const struct {
    const char* pattern;
    const char* text;
    const char* capture;
  } cases[] = {
      {"(a|ab)(c|bcd)", "abcd", "a"},
      {"(.*?)b", "aabab", "aa"},
      {"x(a*)(a)", "xaaa", "aa"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pattern);
    std::string_view capture;
    EXPECT_GT(Regex(c.pattern).Search(c.text, &capture), 0);
    EXPECT_EQ(capture, c.capture);
  }

  const Regex drag("(http:\\/\\/.*\\/tv\\/[0-9]{8}\\/.*\\.mp4)\\?start=[0-9]*&key=.*");
  const std::string video = "http://h/tv/20261218/" + std::string(100000, 'a') + ".mp4";
  const std::string url = video + "?start=1&key=" + std::string(100000, 'k');
  std::string capture;
  bool matched = false;
  std::thread([&] { matched = drag.FullMatch(url, &capture); }).join();
  EXPECT_TRUE(matched);
  EXPECT_TRUE(capture == video) << "capture of " << capture.size() << " bytes";
}

// One compiled pattern serves many threads at once.
TEST(Regex, SharedBetweenThreads) {
  const Regex pattern(
      "(http:\\/\\/[^\\/]*\\/flv\\/.*\\.flv)\\?\\d{5}&&id=tudoukey=[^&]*&id=tudou"
      "&tflvbegin=[0-9]*&tflvend=[0-9]*$");
  ASSERT_TRUE(pattern.Valid()) << pattern.ErrorText();
  std::vector<std::thread> threads;
  std::vector<int> mismatches(8, 0);
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 2000; ++i) {
        const std::string url =
            "http://h" + std::to_string(t) +
            "/flv/a.flv?12345&&id=tudoukey=k&id=tudou&tflvbegin=" + std::to_string(i) +
            "&tflvend=9";
        std::string capture;
        if (!pattern.FullMatch(url, &capture) ||
            capture != "http://h" + std::to_string(t) + "/flv/a.flv")
          ++mismatches[t];
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(mismatches, std::vector<int>(8, 0));
}

}  // namespace
}  // namespace strumio
