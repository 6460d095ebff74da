// Texts of the tree: root node answers, payload conventions, reports, the debug switch,
// the sampling generator and the release call.

#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <string>

#include "common/endpoints.h"
#include "platform/net.h"
#include "support/settings_override.h"
#include "tree/gt_connector.h"
#include "tree/tree_package.h"
#include "tree/tree_reports.h"
#include "tree/tree_startup.h"

namespace strumio::test {
namespace {

// Pins the exact texts, byte layouts and return codes of the tree's helper functions by comparing
// whole results with literals. The tables run in loops that name the failing row, so a new case is
// one more row. Two parts depend on state outside their arguments: the generator is seeded before
// its values are read, and the start-up test requires that the process has no tree node yet.
TEST(RootNodeAnswer, Parsing) {
  struct Case {
    std::string answer;
    int32_t result;
    std::vector<std::string> addresses;
  };
  const std::vector<Case> cases = {
      {"OK\r\nkiv://root@10.0.0.1:8000\r\n\r\n", 1, {"10.0.0.1:8000"}},
      {"OK\r\nkiv://root@10.0.0.1:8000\r\nx://u@10.0.0.2:9\r\ntrailing",
       1,
       {"10.0.0.1:8000", "10.0.0.2:9"}},
      {"OK\r\nkiv://a@b@10.0.0.3:1:2\r\n", 1, {}},  // "b@10.0.0.3:1" is no address
      {"OK\r\nkiv://root@10.0.0.4:\r\n", 1, {"10.0.0.4:0"}},
      {"OK\r\nno line end", 1, {}},
      {"OK\r\n", -3, {}},
      {"OK\r\n\r\nkiv://root@10.0.0.1:8000\r\n", -3, {}},
      {"ok\r\nkiv://root@10.0.0.1:8000\r\n", -3, {}},
      {"", -3, {}},
      {"OK\r\nkiv://root@10.0.0.1:8000\r\nFAILED\r\n", -2, {}},
      {"FAILED\r\n", -2, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.answer);
    std::vector<TreeAddress> list;
    EXPECT_EQ(GTConnector::ParseRootNodes(c.answer, list), c.result);
    std::vector<std::string> texts;
    for (const TreeAddress& a : list) texts.push_back(a.Text());
    EXPECT_EQ(texts, c.addresses);
  }
}

TEST(RootNodeAnswer, AnEmptyTreeIdIsRefusedWithoutAsking) {
  // Starts with one entry to show that a refusal also empties the caller's list.
  std::vector<TreeAddress> list{TreeAddress()};
  EXPECT_EQ(GTConnector().GetRootNodes(list, ""), -3);
  EXPECT_TRUE(list.empty());
}

TEST(TreePayload, SendTimeAndConnectTexts) {
  // In these rows the time is the text after the first '@' up to the next '@' or the end; without
  // an '@' the whole payload is returned.
  for (auto [payload, time] : {std::pair{"@12:00@news", "12:00"}, std::pair{"x@only", "only"},
                               std::pair{"none", "none"}, std::pair{"@@", ""}}) {
    EXPECT_EQ(PayloadSendTime(payload), time) << payload;
  }
  // The word must be followed by a space and its case does not matter, so "CONNECT" alone and
  // "CONNECTX1" do not count.
  for (auto [text, connect] :
       {std::pair{"CONNECT 1.2.3.4:5", true}, std::pair{"connect x", true},
        std::pair{"CONNECT", false}, std::pair{"CONNECTX1", false}, std::pair{"", false}}) {
    EXPECT_EQ(IsConnectPayload(text, std::strlen(text)), connect) << text;
  }
}

TEST(TreePackage, LayoutsAndLengthBounds) {
  EXPECT_EQ(TunnelLine(1000), "CONNECT /kivTree/20070110/1000 HTTP/1.1\r\n\r\n");
  const auto keepAlive = KeepAlivePackage(1, -2, 3);
  // Five little-endian 32-bit fields: length 20, type 1, then the three arguments. The -2 becomes
  // fe ff ff ff.
  EXPECT_EQ(keepAlive, (std::vector<uint8_t>{20, 0, 0,    0,    1,    0,    0, 0, 1, 0,
                                             0,  0, 0xfe, 0xff, 0xff, 0xff, 3, 0, 0, 0}));
  TreeAddress address;
  TreeAddress::FromText("1.2.3.4", 0x1234, address);
  const auto request = JoinRequestFixed(1000, address, 5);
  // The address mixes byte orders: family 2 is little-endian, while port 0x1234 and the IP address
  // stand in network order.
  EXPECT_EQ(std::vector<uint8_t>(request.begin() + 12, request.begin() + 20),
            (std::vector<uint8_t>{2, 0, 0x12, 0x34, 1, 2, 3, 4}));
  // The length field covers the variable part too, even when just the fixed part is built: 32 + 5
  // = 37 here, 16 + 2 + 3 = 21 for the message, and 16 + 3 * 16 = 64 for three addresses.
  EXPECT_EQ(ReadLe32(request.data()), 37);
  const auto message = MessagePackage(7, "ab", "xyz");
  EXPECT_EQ(ReadLe32(message.data()), 21);
  EXPECT_EQ(ReadLe32(message.data() + 12), 2);
  EXPECT_EQ(ReadLe32(JoinResponseFixed(0, 3).data()), 64);

  struct Bound {
    int32_t type, len;
    bool fits;
  };
  // Each known type is tried at its minimum and one below. An unknown type such as 99 needs no
  // more than the 8-byte header, and the upper limit is the link buffer itself.
  for (const Bound& b :
       {Bound{kKeepAlive, 20, true}, Bound{kKeepAlive, 19, false}, Bound{kMessage, 16, true},
        Bound{kMessage, 15, false}, Bound{kJoinRequest, 32, true}, Bound{kJoinRequest, 31, false},
        Bound{kJoinResponse, 16, true}, Bound{kJoinResponse, 15, false},
        Bound{kMessage, kLinkBufferSize, true}, Bound{kMessage, kLinkBufferSize + 1, false},
        Bound{99, 8, true}, Bound{99, 7, false}, Bound{kMessage, -16, false}}) {
    EXPECT_EQ(HeaderLengthFits(b.type, b.len), b.fits) << b.type << " " << b.len;
  }
}

TEST(TreeReports, FormatsKeepTheirKeyOrderAndTakeTextsAsTheyAre) {
  // The NAT count comes before the non-NAT count here, the reverse of KeepAlivePackage's
  // arguments. The '&' and the space in the uid go out unescaped.
  EXPECT_EQ(StateReport("a&b c", 1700000000, "10.0.0.1", 2, 3, 4, 1000),
            "/kivTreeState.gif?uid=a&b c&timestamp=1700000000&parentAddr=10.0.0.1&nat=2&nonnat=3"
            "&level=4&treeID=1000");
  EXPECT_EQ(JoinFailReport("u", 5, 2, -1, 1000),
            "/kivTreeJoinFail.gif?uid=u&timestamp=5&reason=2&spendtime=-1&treeID=1000");
  EXPECT_EQ(JoinSuccReport("u", 5, "1.2.3.4", 30, 1000),
            "/kivTreeJoinSucc.gif?uid=u&timestamp=5&parentAddr=1.2.3.4&spendtime=30&treeID=1000");
  EXPECT_EQ(MessageReport("u", 5, "1.2.3.4", 2, "12:00", 1000),
            "/kivTreeMessage.htm?uid=u&timestamp=5&parentAddr=1.2.3.4&level=2&servertime=12:00"
            "&treeID=1000");
  EXPECT_EQ(GetOwnVersion(), STRUMIO_VERSION_TEXT);
}

TEST(TreeReports, TheDebugSwitchIsOnOnlyForTheNumberOne) {
  const struct {
    std::map<std::string, std::string> settings;
    bool on;
  } cases[] = {{{{"kivnetDebug", "1"}}, true},
               {{{"kivnetDebug", "2"}}, false},
               {{{"kivnetDebug", "yes"}}, false},
               {{}, false}};
  for (const auto& c : cases) {
    // A new override is made for each row and lives until the end of the loop body, so IsDebugging
    // reads the row's settings.
    SettingsOverride settings(c.settings);
    EXPECT_EQ(IsDebugging(), c.on) << (c.settings.empty() ? "none" : c.settings.begin()->second);
  }
}

TEST(Endpoints, TheHostSettingsMayNameTheirScheme) {
  struct Case {
    std::string setting;
    std::string baseUrl;
    std::string hostName;
    uint16_t port;
  };
  const Case cases[] = {
      {"tracker.example:8060", "http://tracker.example:8060", "tracker.example", 8060},
      {"tracker.example", "http://tracker.example", "tracker.example", 80},
      {"http://tracker.example:81", "http://tracker.example:81", "tracker.example", 81},
      {"https://tracker.example", "https://tracker.example", "tracker.example", 443},
      {"https://127.0.0.1:8443/", "https://127.0.0.1:8443", "127.0.0.1", 8443},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.setting);
    SettingsOverride settings({{"trackerHost", c.setting}, {"reportHost", c.setting}});
    EXPECT_EQ(TrackerBaseUrl(), c.baseUrl);
    EXPECT_EQ(ReportBaseUrl(), c.baseUrl);
    EXPECT_EQ(TrackerHostName(), c.hostName);
    EXPECT_EQ(TrackerHttpPort(), c.port);
  }
}

TEST(TreeRandom, IsTheLinearCongruentialSequence) {
  // Each call advances the shared state, so the three values below hold only in this order
  // directly after seeding.
  SeedTreeRandom(1);
  // The classic sequence of this generator for seed 1.
  EXPECT_EQ(TreeRandom(), 41);
  EXPECT_EQ(TreeRandom(), 18467);
  EXPECT_EQ(TreeRandom(), 6334);
  SeedTreeRandom(12345);
  for (int i = 0; i < 1000; ++i) {
    const int32_t r = TreeRandom();
    ASSERT_GE(r, 0);
    ASSERT_LE(r, 32767);
  }
}

TEST(TreeStartUp, CallsBeforeAnyNodeDoNothingHarmful) {
  // The calls below are about a process without a node, so going on with one would test something
  // else.
  ASSERT_EQ(ProcessTreeNode(), nullptr);
  // Port 1 of the loopback: nobody listens, the sending node's connect is refused.
  EXPECT_EQ(TreeSendMessage(htonl(INADDR_LOOPBACK), htons(1), "id", 2, "CONNECT 1.1.1.1:1", 17),
            0);
  EXPECT_EQ(ProcessTreeNode(), nullptr) << "sending makes no node of the tree";
  int unused = 0;
  // An unknown kind must leave the pointer alone: this one points to a local variable, which
  // cannot be freed.
  EXPECT_EQ(TreeRelease(2, &unused), -1);
  // Kind 1 takes over the heap address; the test keeps no pointer to it.
  EXPECT_EQ(TreeRelease(1, new TreeAddress), 0);
  EXPECT_EQ(TreeJoin(), 0);
}

}  // namespace
}  // namespace strumio::test
