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
  ASSERT_TRUE(UrlComponentDecode("a+b%2b", out));
  EXPECT_EQ(out, "a b+");
  for (const char* bad : {"%", "%4", "%G0", "abc%zz", "%%"})
    EXPECT_FALSE(UrlComponentDecode(bad, out)) << bad;
}

TEST(Md5, KnownDigestsAndIncrementalUpdate) {
  EXPECT_EQ(Md5Text(Md5::Of("", 0)), "D41D8CD98F00B204E9800998ECF8427E");
  EXPECT_EQ(Md5Text(Md5::Of("abc", 3)), "900150983CD24FB0D6963F7D28E17F72");
  Md5 md5;
  md5.Update("a", 1);
  md5.Update("bc", 2);
  EXPECT_EQ(Md5Text(md5.Final()), "900150983CD24FB0D6963F7D28E17F72");
  EXPECT_EQ(Md5Text(md5.Final()), "D41D8CD98F00B204E9800998ECF8427E") << "Final starts over";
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
    uint16_t port = 1;
    EXPECT_EQ(SplitHostPort(c.text, host, port, 80), c.ok) << c.text;
    EXPECT_EQ(host, c.host) << c.text;
    EXPECT_EQ(port, c.port) << c.text;
  }
}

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
  EXPECT_EQ(thread->ranOn.load(), id);
  EXPECT_NE(id, platform::CurrentThreadId());
  thread.reset();
}

}  // namespace
}  // namespace strumio
