/*
 * Checks small shared helpers: percent-encoding, MD5 in its streaming and lane forms, IPv4 address
 * and host:port text, and the thread wrapper. Apart from the MD5 tests, which share reference
 * digests, the tests stand alone and mostly compare results with fixed values. For long lane
 * messages the expected value comes from the plain digest, so a failure there means something only
 * when the plain digest test passes.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <string>

#include "common/endpoints.h"
#include "common/md5.h"
#include "common/socket_address.h"
#include "common/thread.h"
#include "common/url_encoding.h"
#include "platform/system.h"

namespace strumio {
namespace {

TEST(UrlComponentEncode, PassesOnlyTheSafeSetAndStopsAtNul) {
  struct Case {
    // A std::string can carry a NUL inside: the five-byte input "ab\0cd" must encode to "ab", the
    // part before the NUL.
    std::string in, out;
  } cases[] = {
      {"AZaz09!$()*,-._", "AZaz09!$()*,-._"}, {"a b&c=d/e?f", "a%20b%26c%3Dd%2Fe%3Ff"},
      {"~'+%#", "%7E%27%2B%25%23"},           {"\xe4\xb8\xad", "%E4%B8%AD"},
      {std::string("ab\0cd", 5), "ab"},       {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(UrlComponentEncode(c.in), c.out) << c.in;
}

TEST(UrlComponentDecode, RoundTripsAndRejectsBadEscapes) {
  std::string out;
  const std::string original = "x=1&y=\xff \"quoted\"";
  ASSERT_TRUE(UrlComponentDecode(UrlComponentEncode(original), out));
  EXPECT_EQ(out, original);
  // The encoder writes a space as %20, but the decoder also takes '+' for one, and accepts
  // lower-case hex: "a+b%2b" becomes "a b+".
  ASSERT_TRUE(UrlComponentDecode("a+b%2b", out));
  EXPECT_EQ(out, "a b+");
  // No digits, one digit, or a character that is not hex after the percent sign each fail the
  // whole call, even behind good text as in "abc%zz".
  for (const char* bad : {"%", "%4", "%G0", "abc%zz", "%%"})
    EXPECT_FALSE(UrlComponentDecode(bad, out)) << bad;
}

TEST(Md5, KnownDigestsAndIncrementalUpdate) {
  EXPECT_EQ(Md5Text(Md5::Of("", 0)), "D41D8CD98F00B204E9800998ECF8427E");
  EXPECT_EQ(Md5Text(Md5::Of("abc", 3)), "900150983CD24FB0D6963F7D28E17F72");
  Md5 md5;
  // One byte and then two must give the digest of "abc" in one call, so the split between updates
  // leaves no trace.
  md5.Update("a", 1);
  md5.Update("bc", 2);
  EXPECT_EQ(Md5Text(md5.Final()), "900150983CD24FB0D6963F7D28E17F72");
  EXPECT_EQ(Md5Text(md5.Final()), "D41D8CD98F00B204E9800998ECF8427E") << "Final starts over";
}

// The lanes against the RFC's own examples and against the library digest, at lengths
// around the padding borders (55/56 bytes left need one or two final blocks), and with two
// different messages sharing their whole blocks in one interleaved pass.
TEST(Md5Lane, MatchesTheStandardDigestAloneAndSideBySide) {
  const struct {
    std::string message, md5;
  } examples[] = {
      {"", "D41D8CD98F00B204E9800998ECF8427E"},
      {"a", "0CC175B9C0F1B6A831C399E269772661"},
      {"abc", "900150983CD24FB0D6963F7D28E17F72"},
      {"message digest", "F96B697D7CB7938D525A2F31AAF161D0"},
      {"abcdefghijklmnopqrstuvwxyz", "C3FCD3D76192E4007DFB496CCA67E13B"},
      {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
       "D174AB98D277D9F5A5611C2C9F419D9F"},
      {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
       "57EDF4A22BE3C955AC49DA2E2107B67A"},
  };
  for (const auto& example : examples) {
    Md5Lane lane;
    // No block pass comes before Finish here, so it has to work through whole blocks itself: the
    // 80-byte example is one block and 16 bytes more.
    EXPECT_EQ(Md5Text(lane.Finish(example.message.data(), example.message.size())), example.md5)
        << example.message;
  }

  std::string first(5000, '\0'), second(5070, '\0');
  // i * 31 alone repeats every 256 bytes, which is four blocks; the i >> 7 term shifts the
  // pattern, so blocks taken in the wrong order change the digest.
  for (size_t i = 0; i < first.size(); ++i) first[i] = static_cast<char>(i * 31 + (i >> 7));
  for (size_t i = 0; i < second.size(); ++i) second[i] = static_cast<char>(i * 17 + 101);
  for (size_t length : {size_t{0}, size_t{55}, size_t{56}, size_t{63}, size_t{64}, size_t{65},
                        size_t{119}, size_t{120}, size_t{128}, size_t{4097}, size_t{5000}}) {
    const std::string expectedFirst = Md5Text(Md5::Of(first.data(), length));
    Md5Lane alone;
    EXPECT_EQ(Md5Text(alone.Finish(first.data(), length)), expectedFirst) << length;
    // Side by side with a message 70 bytes longer: the shared blocks in one pass, then
    // each lane on its own.
    const size_t otherLength = length + 70;
    // For length 119 one block is shared; lane a then finishes 55 bytes and lane b, with 189 in
    // all, finishes 125. Below 64 the count is 0 and the shared pass must leave both lanes as they
    // started.
    const size_t shared = length / Md5Lane::kBlock;
    Md5Lane a, b;
    Md5Lane::Blocks2(a, first.data(), b, second.data(), shared);
    const size_t done = shared * Md5Lane::kBlock;
    EXPECT_EQ(Md5Text(a.Finish(first.data() + done, length - done)), expectedFirst) << length;
    EXPECT_EQ(Md5Text(b.Finish(second.data() + done, otherLength - done)),
              Md5Text(Md5::Of(second.data(), otherLength)))
        << otherLength;
  }
}

TEST(Ipv4SocketAddress, TextAndEquality) {
  Ipv4SocketAddress a, b;
  ASSERT_TRUE(Ipv4SocketAddress::FromText("10.1.2.3", 53223, a));
  EXPECT_EQ(a.Text(), "10.1.2.3:53223");
  b = Ipv4SocketAddress::FromSockaddr(a.ToSockaddr());
  EXPECT_TRUE(a == b);
  b.zero[7] = 1;
  EXPECT_FALSE(a == b) << "all 16 bytes count";
  EXPECT_FALSE(Ipv4SocketAddress::FromText("10.1.2", 1, a));
}

TEST(SplitHostPort, HostWithAndWithoutPort) {
  struct Case {
    const char* text;
    bool ok;
    const char* host;
    uint16_t port;
  } cases[] = {
      {"tracker.example", true, "tracker.example", 80},
      {"127.0.0.1:8060", true, "127.0.0.1", 8060},
      {"h:", false, "h", 80},
      {"h:0", false, "h", 80},
      {"h:65536", false, "h", 80},
      {"h:12x", false, "h", 80},
  };
  for (const Case& c : cases) {
    std::string host;
    // No case expects port 1, so the checks show that the port is written on failure too:
    // "h:65536" is refused, yet gives host "h" and the default 80.
    uint16_t port = 1;
    EXPECT_EQ(SplitHostPort(c.text, host, port, 80), c.ok) << c.text;
    EXPECT_EQ(host, c.host) << c.text;
    EXPECT_EQ(port, c.port) << c.text;
  }
}

// Records how often run() was entered and on which thread. The fields are atomic because the test
// thread reads what the new thread writes, and 42 can be told from the 0 that join gives for a
// thread never started.
class CountingThread : public Thread {
 public:
  std::atomic<int> runs{0};
  std::atomic<uint32_t> ranOn{0};

 protected:
  int32_t run() override {
    ranOn = platform::CurrentThreadId();
    ++runs;
    return 42;
  }
};

TEST(Thread, StartsOnceKnowsItsIdAndJoinsInDestructor) {
  auto thread = std::make_unique<CountingThread>();
  EXPECT_EQ(thread->join(), 0) << "joining a thread never started returns at once";
  ASSERT_TRUE(thread->start());
  const uint32_t id = thread->threadId();
  EXPECT_NE(id, 0u);
  EXPECT_TRUE(thread->start()) << "a second start does nothing";
  EXPECT_EQ(thread->join(), 42);
  EXPECT_EQ(thread->runs.load(), 1);
  // The id reported to the starter must be the one the thread itself sees while running.
  EXPECT_EQ(thread->ranOn.load(), id);
  EXPECT_NE(id, platform::CurrentThreadId());
  thread.reset();
}

}  // namespace
}  // namespace strumio
