// The joining end of a tree link and the one-shot message link, driven with bytes.

#include <gtest/gtest.h>

#include <memory>

#include "support/tree_fakes.h"
#include "tree/child_node_tcp_handler.h"
#include "tree/send_message_tcp_handler.h"
#include "tree/tree_events.h"
#include "tree/tree_package.h"

namespace strumio::test {
namespace {

// Drives one joining link without a socket. A test starts the link on conn, feeds it bytes and
// calls Notify for each read event, then reads the outcome from what node and waiter recorded.
class ChildLinkTest : public ::testing::Test {
 protected:
  ChildLinkTest() { Reset(); }
  void Reset() {
    // The old link ends before the fakes are replaced, so whatever it reports lands in the old
    // node and waiter and is wiped with them. Ended later, it could count a failed attempt against
    // the next case.
    conn.EndLink();
    conn = FakeConn();
    node = FakeNode();
    waiter = FakeWaiter();
    // The addresses go in after conn is replaced, since the assignment would wipe them. The join
    // request and the own-address check both depend on the local one.
    conn.local = Address("10.0.0.7", 51000);
    conn.peer = target;
  }
  void Start() { ChildNodeTcpHandler::Start(&node, &waiter, 1000, "my-uid", target, 8123, &conn); }
  bool Alive() const { return conn.handler != nullptr && !conn.released; }
  // A started, connected and accepted parent link.
  void Accepted() {
    Start();
    conn.handler->OnConnect(&conn);
    // The first argument is the verdict, 1 for accepted and 0 for refused; the second is the
    // number of candidates that follow.
    conn.Feed(JoinResponseFixed(1, 0));
    conn.Notify();
    // A failed ASSERT leaves only this helper, and the calling test would carry on.
    ASSERT_TRUE(Alive());
    ASSERT_EQ(node.parentLink != nullptr, true);
    // Dropping the handshake lets later tests index the sent bytes from the first keep-alive.
    conn.sent.clear();
    conn.sendSizes.clear();
  }

  TreeAddress target = Address("10.0.0.1", 8000);
  FakeNode node;
  FakeWaiter waiter;
  FakeConn conn;  // declared last: its end reaches the node and the waiter
};

TEST_F(ChildLinkTest, ConnectSendsTheTunnelLineAndTheJoinRequestInThreeSends) {
  Start();
  EXPECT_TRUE(conn.connectCalled);
  conn.handler->OnConnect(&conn);
  const std::string line = "CONNECT /kivTree/20070110/1000 HTTP/1.1\r\n\r\n";
  ASSERT_EQ(line.size(), 43u);
  // The tunnel line takes 43 bytes, the fixed part of the request 32 and the uid "my-uid" 6.
  ASSERT_EQ(conn.sendSizes, (std::vector<int32_t>{43, 32, 6}));
  EXPECT_EQ(std::string(conn.sent.begin(), conn.sent.begin() + 43), line);
  const uint8_t* request = conn.sent.data() + 43;
  // The length covers the whole package, its own field included, but not the tunnel line: 32 + 6 =
  // 38.
  EXPECT_EQ(ReadLe32(request), 38);
  EXPECT_EQ(ReadLe32(request + 4), kJoinRequest);
  EXPECT_EQ(ReadLe32(request + 8), 1000);
  // The connection's own address with the service port.
  EXPECT_EQ(ReadTreeAddress(request + 12).Text(), "10.0.0.7:8123");
  EXPECT_EQ(ReadLe32(request + 28), 6);
  // The uid starts after the line and the fixed part, at 43 + 32 = 75.
  EXPECT_EQ(std::string(conn.sent.begin() + 75, conn.sent.end()), "my-uid");
}

TEST_F(ChildLinkTest, AnAcceptanceMakesTheParentLinkWithItsKeepAliveTimer) {
  Accepted();
  ASSERT_EQ(waiter.timers.size(), 1u);
  EXPECT_EQ(waiter.timers.begin()->second.due, 10000u);
  EXPECT_EQ(waiter.timers.begin()->second.period, 10000u);
  EXPECT_EQ(node.attemptsFailed, 0);
}

TEST_F(ChildLinkTest, AnAcceptanceWhenTheNodeHasAParentEndsAsAFailedAttempt) {
  node.acceptParent = false;
  Start();
  conn.handler->OnConnect(&conn);
  conn.Feed(JoinResponseFixed(1, 0));
  conn.Notify();
  EXPECT_FALSE(Alive());
  // The link never became the parent, so its end counts as a failed attempt and not as a lost
  // parent.
  EXPECT_EQ(node.attemptsFailed, 1);
  EXPECT_EQ(node.parentsLost, 0);
}

TEST_F(ChildLinkTest, ARefusalQueuesTheCandidatesExceptOurOwnAddress) {
  Start();
  auto response = JoinResponseFixed(0, 3);
  // The middle candidate has the connection's local address but port 8000, which is neither the
  // local port 51000 nor the service port 8123. It is dropped all the same, so the address alone
  // decides.
  for (const char* a : {"10.0.0.20", "10.0.0.7", "10.0.0.21"}) {
    std::vector<uint8_t> address(16);
    WriteTreeAddress(address.data(), Address(a, 8000));
    response = Concat(response, address);
  }
  // Cut into single bytes: one notification per byte.
  for (uint8_t byte : response) {
    // The response is 16 + 3 * 16 = 64 bytes long, and the link has to wait through the first 63
    // of them without giving up.
    ASSERT_TRUE(Alive());
    conn.Feed({byte});
    conn.Notify();
  }
  EXPECT_FALSE(Alive());
  EXPECT_EQ(node.attemptsFailed, 1);
  ASSERT_EQ(node.candidates.size(), 2u);
  EXPECT_EQ(node.candidates[0].Text(), "10.0.0.20:8000");
  EXPECT_EQ(node.candidates[1].Text(), "10.0.0.21:8000");
}

TEST_F(ChildLinkTest, CandidatesAfterTheNodeFoundItsParentAreDropped) {
  node.hasParent = true;
  Start();
  auto response = JoinResponseFixed(0, 1);
  // One candidate makes 16 + 16 = 32 bytes; the address goes in behind the fixed part.
  response.resize(32);
  WriteTreeAddress(response.data() + 16, Address("10.0.0.20", 8000));
  conn.Feed(response);
  conn.Notify();
  EXPECT_TRUE(node.candidates.empty());
  EXPECT_EQ(node.attemptsFailed, 1);
}

TEST_F(ChildLinkTest, MalformedResponsesEndTheAttempt) {
  auto countTooBig = JoinResponseFixed(0, 2);
  countTooBig.resize(32);
  WriteLe32(countTooBig.data(), 32);  // len for one address, k says two
  auto negativeCount = JoinResponseFixed(0, 0);
  // Offset 12 holds the candidate count. A negative count must end the attempt before it is used
  // as a size.
  WriteLe32(negativeCount.data() + 12, -1);
  // A Message whose fields read as an acceptance if its type were not looked at.
  auto acceptanceShapedMessage = JoinResponseFixed(1, 0);
  WriteLe32(acceptanceShapedMessage.data() + 4, kMessage);
  const std::vector<std::vector<uint8_t>> cases = {
      acceptanceShapedMessage,
      KeepAlivePackage(0, 0, 1),                                // not a JoinResponse
      MessagePackage(1000, "", "x"),                            // not a JoinResponse
      RawPackage(15, kJoinResponse, std::vector<uint8_t>(7)),   // below its fixed part
      RawPackage(24, kJoinResponse, std::vector<uint8_t>(16)),  // not 16 + 16k
      RawPackage(kLinkBufferSize + 16, kJoinResponse),          // beyond the buffer
      RawPackage(-1, kJoinResponse),                            // negative
      countTooBig,
      negativeCount,
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(i);
    // Each case ends its link, so the next one needs a new connection and counters back at zero.
    Reset();
    Start();
    conn.Feed(cases[i]);
    conn.NotifyAll(10);
    EXPECT_FALSE(Alive());
    EXPECT_EQ(node.attemptsFailed, 1);
    EXPECT_TRUE(node.candidates.empty());
    EXPECT_EQ(node.parentLink, nullptr);
    // The declared length must not steer the read size: even the case that claims 16 bytes more
    // than the buffer holds may not make the link ask for more than the buffer.
    EXPECT_LE(conn.askedMax, kLinkBufferSize);
  }
}

TEST_F(ChildLinkTest, PackagesFromTheParent) {
  Accepted();
  const auto broadcast = MessagePackage(77, "", "@12:00@news");
  const auto directed = MessagePackage(1000, "nat-kid", "CONNECT 1.2.3.4:5");
  // Two packages and a keep-alive in one read: one per notification, in order.
  conn.Feed(Concat(Concat(broadcast, directed), KeepAlivePackage(9, 9, 5)));
  // Only the first package is handled here; the directed one must stay unread until the next
  // notification.
  conn.Notify();
  ASSERT_EQ(node.broadcasts.size(), 1u);
  EXPECT_EQ(node.broadcasts[0], broadcast);
  EXPECT_TRUE(node.directed.empty());
  conn.Notify();
  ASSERT_EQ(node.directed.size(), 1u);
  EXPECT_EQ(node.directed[0].first, "nat-kid");
  EXPECT_EQ(node.directed[0].second, directed);
  EXPECT_EQ(node.level, 1);
  conn.Notify();
  // The node sits one level below its parent, so the parent's level 5 gives 6.
  EXPECT_EQ(node.level, 6);
  // Taken at face value, level -1 would put the node at 0. It is ignored, and the link stays up.
  conn.Feed(KeepAlivePackage(0, 0, -1));
  conn.Notify();
  EXPECT_EQ(node.level, 6);
  EXPECT_TRUE(Alive());
}

TEST_F(ChildLinkTest, TheParentClosingLosesTheParent) {
  Accepted();
  const auto package = MessagePackage(1, "", "cut short");
  // Twelve bytes stop inside the package, so there is no complete message to deliver when the
  // parent closes.
  conn.Feed(std::vector<uint8_t>(package.begin(), package.begin() + 12));
  conn.peerClosed = true;
  conn.NotifyAll(10);
  EXPECT_FALSE(Alive());
  EXPECT_EQ(node.parentsLost, 1);
  EXPECT_EQ(node.attemptsFailed, 0);
  EXPECT_TRUE(node.broadcasts.empty());
  EXPECT_TRUE(waiter.timers.empty());
}

TEST_F(ChildLinkTest, KeepAliveTicksSendTheCountsAndAStateReportEveryTwelfthTick) {
  Accepted();
  for (int tick = 1; tick <= 25; ++tick) waiter.FireAll();
  ASSERT_EQ(conn.sendSizes.size(), 25u);
  EXPECT_EQ(std::vector<uint8_t>(conn.sent.begin(), conn.sent.begin() + 20),
            KeepAlivePackage(3, 2, 1));
  // Tree 1000 reports at every slot: ticks 1, 13 and 25.
  ASSERT_EQ(node.reports.size(), 3u);
  // rfind with position 0 matches only at the start of the text. The timestamp changes from run to
  // run, so the check stops there and resumes behind it.
  EXPECT_EQ(node.reports[0].rfind("/kivTreeState.gif?uid=node-uid&timestamp=", 0), 0u);
  EXPECT_NE(node.reports[0].find("&parentAddr=10.0.0.1&nat=2&nonnat=3&level=1&treeID=1000"),
            std::string::npos);
}

TEST_F(ChildLinkTest, StateReportsOfAnEvenTreeAreSampled) {
  // On the first tick a draw of 1 yields no report and a draw of 200 yields one, while the debug
  // switch forces a report even with a draw of 1.
  for (auto [sample, debugging, expected] :
       {std::tuple{1, false, 0u}, std::tuple{200, false, 1u}, std::tuple{1, true, 1u}}) {
    Reset();
    node.sample = sample;
    node.debugging = debugging;
    // The fixture's Start is fixed to tree 1000, which reports without sampling, so this test
    // starts the link itself.
    ChildNodeTcpHandler::Start(&node, &waiter, 2000, "my-uid", target, 8123, &conn);
    conn.Feed(JoinResponseFixed(1, 0));
    conn.Notify();
    waiter.FireAll();
    EXPECT_EQ(node.reports.size(), expected);
  }
}

TEST_F(ChildLinkTest, ANodeDeeperThanTheLimitSendsNoKeepAlive) {
  node.counts.level = 1024;
  Accepted();
  waiter.FireAll();
  EXPECT_TRUE(conn.sent.empty());
  // The level is read again at each tick, so a node that moves up to 1023 resumes its keep-alives
  // on the same link.
  node.counts.level = 1023;
  waiter.FireAll();
  EXPECT_EQ(conn.sent.size(), 20u);
}

TEST_F(ChildLinkTest, AConnectThatFailsAtOnceEndsTheAttempt) {
  // The failure comes during Start, before any event reaches the link, and must still be counted
  // exactly once.
  conn.failConnectAtOnce = true;
  Start();
  EXPECT_FALSE(Alive());
  EXPECT_TRUE(conn.released);
  EXPECT_EQ(node.attemptsFailed, 1);
}

// Drives one message link the same way; its outcome shows in the events the node was asked to post
// and in whether the limit timer is still set.
class MessageLinkTest : public ::testing::Test {
 protected:
  void Start() {
    auto request = std::make_unique<SendRequest>();
    request->destination = Address("10.0.0.9", 8000);
    request->desId = "dest";
    request->message = "CONNECT 10.1.1.1:4000";
    request->treeId = 1000;
    SendMessageTcpHandler::Start(&node, &waiter, std::move(request), 1000, &conn);
  }
  bool Alive() const { return conn.handler != nullptr && !conn.released; }

  FakeNode node;
  FakeWaiter waiter;
  FakeConn conn;  // declared last: its end reaches the node and the waiter
};

TEST_F(MessageLinkTest, SendsTheMessageAndEndsWhenTheReceiverCloses) {
  Start();
  conn.handler->OnConnect(&conn);
  // The tunnel line is 43 bytes, the fixed part 16, "dest" 4 and the message text 21.
  ASSERT_EQ(conn.sendSizes, (std::vector<int32_t>{43, 16, 4, 21}));
  const auto expected =
      Concat(Bytes(TunnelLine(1000)), MessagePackage(1000, "dest", "CONNECT 10.1.1.1:4000"));
  EXPECT_EQ(conn.sent, expected);
  // A flush that empties the queue once the whole message was handed over.
  conn.handler->OnSendComplete(&conn);
  EXPECT_EQ(node.events, std::vector<uintptr_t>{TREE_SEND_DONE});
  // Bytes from the receiver do not end the link; only its close does.
  conn.Feed({'x'});
  conn.Notify();
  EXPECT_TRUE(Alive());
  conn.peerClosed = true;
  conn.NotifyAll(5);
  EXPECT_FALSE(Alive());
  EXPECT_TRUE(waiter.timers.empty());
}

TEST_F(MessageLinkTest, ARefusedConnectPostsSendFailedOnce) {
  conn.failConnectAtOnce = true;
  Start();
  EXPECT_FALSE(Alive());
  EXPECT_EQ(node.events, std::vector<uintptr_t>{TREE_SEND_FAILED});
  // The limit timer must go with the link even when the connect fails at once, or it would fire
  // for a link that has ended.
  EXPECT_TRUE(waiter.timers.empty());
}

TEST_F(MessageLinkTest, TheTimeLimitEndsALinkWhoseReceiverNeverCloses) {
  Start();
  ASSERT_EQ(waiter.timers.size(), 1u);
  EXPECT_EQ(waiter.timers.begin()->second.due, SendMessageTcpHandler::kLinkLimitMs);
  conn.handler->OnConnect(&conn);
  waiter.FireAll();
  EXPECT_FALSE(Alive());
  EXPECT_TRUE(conn.closed);
  EXPECT_TRUE(node.events.empty());  // it was sent: no failure

  // The first link has to be off the connection before conn is overwritten.
  conn.EndLink();
  conn = FakeConn();
  Start();
  waiter.FireAll();  // still connecting
  EXPECT_FALSE(Alive());
  // The limit struck before anything was sent, so this time the end is reported as a failure.
  EXPECT_EQ(node.events, std::vector<uintptr_t>{TREE_SEND_FAILED});
}

}  // namespace
}  // namespace strumio::test
