// The accepting end of a tree link, driven with bytes through an in-memory connection.

#include <gtest/gtest.h>

#include "support/tree_fakes.h"
#include "tree/parent_node_tcp_handler.h"
#include "tree/tree_package.h"

namespace strumio::test {
namespace {

// Drives ParentNodeTcpHandler with hand-built packages through a fake connection, a fake node and
// a fake waiter, so bytes, notifications and timer ticks come exactly when a test says so. A test
// queues bytes in conn, adopts the connection or calls Notify, then reads the outcome from
// conn.sent, the node's records and the waiter's timers. Tests that run several cases in one
// fixture end the old link before they replace conn or node, because the handler was given the
// addresses of both. The first package decides what the link is: a join request makes it a lasting
// child link, a directed message is delivered once and closes it.
class ParentLinkTest : public ::testing::Test {
 protected:
  // A join request's declared address is compared with this peer. Ports 40000 and 9000 differ in
  // the non-NAT tests, so the host alone decides.
  ParentLinkTest() {
    conn.peer = Address("10.0.0.5", 40000);
    conn.local = Address("10.0.0.1", 8000);
  }
  // Adopts the connection after the given chunks arrived.
  void Adopt(std::deque<std::vector<uint8_t>> arrived = {}) {
    // The chunks must be queued before the handler adopts the connection, because it reads at
    // once: tests find the child added without a Notify.
    conn.chunks = std::move(arrived);
    ParentNodeTcpHandler::Adopt(&waiter, &node, 1000, &conn);
  }
  bool Alive() const { return conn.handler != nullptr && !conn.released; }
  // Admits a non-NAT child "kid" and forgets the bytes sent so far.
  void AdmitChild() {
    Adopt({JoinRequestPackage(Address("10.0.0.5", 9000), "kid")});
    // A failing ASSERT leaves this helper and not the calling test, which then goes on.
    ASSERT_TRUE(Alive());
    // Without this the 16-byte acceptance would stand in front of the answers that later checks
    // compare with conn.sent.
    conn.sent.clear();
    conn.sendSizes.clear();
  }

  FakeWaiter waiter;
  FakeNode node;
  FakeConn conn;  // declared last: its end reaches the node and the waiter
};

TEST_F(ParentLinkTest, AdmitsAJoinRequestAndAnswersWithAnAcceptance) {
  Adopt({JoinRequestPackage(Address("10.0.0.5", 9000), "kid")});
  ASSERT_TRUE(Alive());
  ASSERT_EQ(node.addedChildren, std::vector<std::string>{"kid"});
  EXPECT_FALSE(node.addedNat[0]);  // declared address is the address it came from
  EXPECT_EQ(node.records[0].address.HostPort(), 9000);
  EXPECT_EQ(node.records[0].level, 1);
  EXPECT_EQ(conn.sent, JoinResponseFixed(1, 0));
  // This is the tick that drops a silent child: first due after 50000, then repeated at the same
  // interval.
  ASSERT_EQ(waiter.timers.size(), 1u);
  EXPECT_EQ(waiter.timers.begin()->second.due, 50000u);
  EXPECT_EQ(waiter.timers.begin()->second.period, 50000u);
}

TEST_F(ParentLinkTest, AChildDeclaringAnotherAddressIsANatChild) {
  Adopt({JoinRequestPackage(Address("192.168.1.9", 9000), "kid")});
  ASSERT_EQ(node.addedNat.size(), 1u);
  EXPECT_TRUE(node.addedNat[0]);
}

TEST_F(ParentLinkTest, ARefusedJoinGetsTheNonNatChildrenAndTheLinkCloses) {
  node.addChild = false;
  // With k = 0 the answer is the bare 16-byte fixed part; with k = 3 it is 16 + 3 * 16 = 64 bytes.
  for (size_t k : {0u, 3u}) {
    SCOPED_TRACE(k);
    // The link ends before conn is overwritten, since the assignment would otherwise replace the
    // connection under a live handler.
    conn.EndLink();
    conn = FakeConn();
    conn.peer = Address("10.0.0.5", 40000);
    node.nonNatList.clear();
    for (size_t i = 0; i < k; ++i)
      node.nonNatList.push_back(Address("10.0.1.1", static_cast<uint16_t>(7000 + i)));
    Adopt({JoinRequestPackage(Address("10.0.0.5", 9000), "kid")});
    EXPECT_FALSE(Alive());
    EXPECT_TRUE(conn.closed);
    // Checked first because the next comparison builds a range over 16 bytes, which a shorter
    // answer would not have.
    ASSERT_GE(conn.sent.size(), 16u);
    EXPECT_EQ(std::vector<uint8_t>(conn.sent.begin(), conn.sent.begin() + 16),
              JoinResponseFixed(0, static_cast<int32_t>(k)));
    ASSERT_EQ(conn.sent.size(), 16 + 16 * k);
    for (size_t i = 0; i < k; ++i) {
      // Entry i starts at 16 + 16 * i, so the third one is at byte 48. The ports 7000, 7001 and
      // 7002 tell the entries apart and so check their order.
      const TreeAddress a = ReadTreeAddress(conn.sent.data() + 16 + 16 * i);
      EXPECT_EQ(a.Text(), node.nonNatList[i].Text());
    }
  }
}

TEST_F(ParentLinkTest, FirstPackagesThatAreRefusedCloseTheLinkWithoutAnAnswer) {
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
  };
  // With n 0 the length is 32, which meets the minimum for a join request, so the empty uid itself
  // is what gets refused.
  std::vector<uint8_t> emptyUid = JoinRequestFixed(1000, Address("10.0.0.5", 1), 0);
  std::vector<uint8_t> longer = JoinRequestPackage(Address("10.0.0.5", 1), "kid");
  WriteLe32(longer.data(), 36);  // len 36 but n 3
  longer.push_back('x');
  std::vector<uint8_t> hugeUid = JoinRequestPackage(Address("10.0.0.5", 1), "kid");
  // Offset 28 holds n, the uid length. Adding 32 to this value exceeds a signed 32-bit integer, so
  // a plain sum could not be trusted to find the mismatch.
  WriteLe32(hugeUid.data() + 28, 0x7fffffff);
  std::vector<uint8_t> desIdPastEnd = MessagePackage(1000, "abc", "hi");
  // Offset 12 holds the desID length. The package has 16 + 3 + 2 = 21 bytes, far fewer than a
  // desID of 100 needs.
  WriteLe32(desIdPastEnd.data() + 12, 100);
  std::vector<uint8_t> negativeDesId = MessagePackage(1000, "abc", "hi");
  WriteLe32(negativeDesId.data() + 12, -1);
  const std::vector<Case> cases = {
      {"keep-alive first", KeepAlivePackage(1, 1, 1)},
      {"join response first", JoinResponseFixed(1, 0)},
      {"unknown type", RawPackage(8, 9)},
      {"broadcast on a message link", MessagePackage(1000, "", "payload")},
      {"empty uid", emptyUid},
      {"len not 32 + n", longer},
      {"n beyond len", hugeUid},
      {"len below the header", RawPackage(4, kJoinRequest)},
      {"negative len", RawPackage(-20, kMessage)},
      {"len below the join request", RawPackage(31, kJoinRequest, std::vector<uint8_t>(23))},
      {"len below the message", RawPackage(15, kMessage, std::vector<uint8_t>(7))},
      {"len beyond the buffer", RawPackage(kLinkBufferSize + 1, kMessage)},
      {"desID past the end", desIdPastEnd},
      {"negative desID length", negativeDesId},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    conn.EndLink();
    conn = FakeConn();
    node = FakeNode();
    Adopt({c.bytes});
    conn.NotifyAll(10);
    EXPECT_FALSE(Alive());
    EXPECT_TRUE(conn.closed);
    EXPECT_TRUE(conn.sent.empty());
    EXPECT_TRUE(node.addedChildren.empty());
    EXPECT_TRUE(node.directed.empty());
    // Lengths taken from the wire must not lead to a read larger than the link buffer, even when
    // len claims more.
    EXPECT_LE(conn.askedMax, kLinkBufferSize);
  }
}

TEST_F(ParentLinkTest, AOneShotMessageIsDeliveredAndTheLinkCloses) {
  const auto package = MessagePackage(1000, "dest-id", "CONNECT 1.2.3.4:5");
  Adopt({package});
  ASSERT_EQ(node.directed.size(), 1u);
  EXPECT_EQ(node.directed[0].first, "dest-id");
  // The node receives the whole package including its header, not the bare payload.
  EXPECT_EQ(node.directed[0].second, package);
  EXPECT_FALSE(Alive());
  EXPECT_TRUE(conn.sent.empty());
}

TEST_F(ParentLinkTest, APackageCutIntoSingleBytesIsReassembledExactly) {
  const auto package = JoinRequestPackage(Address("10.0.0.5", 9000), "a-longer-child-id");
  conn.peer = Address("10.0.0.5", 40000);
  Adopt();
  for (uint8_t byte : package) {
    // Checked before each byte goes in, so the child may appear only after the last of the 32 + 17
    // = 49 bytes.
    ASSERT_TRUE(node.addedChildren.empty());
    conn.Feed({byte});
    conn.Notify();
  }
  ASSERT_EQ(node.addedChildren, std::vector<std::string>{"a-longer-child-id"});
  // Nothing was asked beyond the package.
  EXPECT_LE(conn.askedMax, static_cast<int32_t>(package.size()));
}

TEST_F(ParentLinkTest, PackagesArrivingTogetherAreTakenOnePerNotificationInOrder) {
  const auto first = MessagePackage(1000, "a", "one");
  const auto second = MessagePackage(1000, "b", "two");
  const auto keepAlive = KeepAlivePackage(0, 0, 2);
  AdmitChild();
  // The keep-alive sits between two messages in one chunk, so a handler that drained the chunk or
  // took packages out of order would fail the checks after each Notify.
  conn.Feed(Concat(Concat(first, keepAlive), second));
  conn.Notify();
  ASSERT_EQ(node.directed.size(), 1u);
  EXPECT_EQ(node.directed[0].second, first);
  EXPECT_TRUE(conn.sent.empty());
  conn.Notify();
  EXPECT_EQ(conn.sent, KeepAlivePackage(3, 2, 1));  // answered with the node's counts
  EXPECT_EQ(node.directed.size(), 1u);
  conn.Notify();
  ASSERT_EQ(node.directed.size(), 2u);
  EXPECT_EQ(node.directed[1].second, second);
  EXPECT_TRUE(Alive());
}

TEST_F(ParentLinkTest, KeepAlivesOfAChild) {
  AdmitChild();
  // The arguments are the non-NAT count, the NAT count and the level, in that order: 4, 5, 3 is
  // stored as nonnat 4, nat 5, level 3.
  conn.Feed(KeepAlivePackage(4, 5, 3));
  conn.Notify();
  ASSERT_EQ(node.updates.size(), 1u);
  EXPECT_EQ(node.updates[0].uid, "kid");
  EXPECT_EQ(node.updates[0].nat, 5);
  EXPECT_EQ(node.updates[0].nonnat, 4);
  EXPECT_EQ(node.updates[0].level, 3);
  // Level 1023 is still allowed, 1024 ends the link.
  conn.Feed(KeepAlivePackage(0, 0, 1023));
  conn.Notify();
  EXPECT_TRUE(Alive());
  conn.Feed(KeepAlivePackage(0, 0, 1024));
  conn.Notify();
  EXPECT_FALSE(Alive());
  EXPECT_EQ(node.removed, 1);
}

TEST_F(ParentLinkTest, ANatChildsCountsAreNotStored) {
  Adopt({JoinRequestPackage(Address("192.168.1.9", 9000), "kid")});
  conn.Feed(KeepAlivePackage(4, 5, 3));
  conn.Notify();
  EXPECT_TRUE(node.updates.empty());
  // The keep-alive is still answered; the NAT child's counts are merely not passed on to the node.
  EXPECT_EQ(conn.sent.size(), 16u + 20u);  // acceptance, then the answer
}

TEST_F(ParentLinkTest, LaterPackagesWithImpossibleLengthsCloseTheLink) {
  std::vector<uint8_t> desIdPastEnd = MessagePackage(1000, "abc", "hi");
  // After the 16 fixed bytes 5 remain, "abc" and "hi", so a desID length of 6 is one too many.
  WriteLe32(desIdPastEnd.data() + 12, 6);
  const std::vector<std::vector<uint8_t>> cases = {
      RawPackage(12, kKeepAlive, std::vector<uint8_t>(4)), RawPackage(7, kMessage),
      RawPackage(kLinkBufferSize + 8, kMessage), RawPackage(INT32_MIN, 77), desIdPastEnd};
  for (const auto& bytes : cases) {
    conn.EndLink();
    conn = FakeConn();
    // The fresh FakeConn has lost the fixture's peer address, which AdmitChild needs for a non-NAT
    // child.
    conn.peer = Address("10.0.0.5", 40000);
    node = FakeNode();
    AdmitChild();
    conn.Feed(bytes);
    conn.NotifyAll(10);
    EXPECT_FALSE(Alive());
    // Unlike a refused first package, these end a link whose child was admitted, so the node must
    // be told once to remove it.
    EXPECT_EQ(node.removed, 1);
    EXPECT_TRUE(node.directed.empty());
  }
}

TEST_F(ParentLinkTest, ABroadcastFromAChildIsRefusedButTheLinkStays) {
  AdmitChild();
  // An empty desID marks a broadcast.
  conn.Feed(MessagePackage(1000, "", "up"));
  conn.Notify();
  EXPECT_TRUE(node.broadcasts.empty());
  EXPECT_TRUE(node.directed.empty());
  EXPECT_TRUE(Alive());
}

TEST_F(ParentLinkTest, ASilentChildIsDroppedAtTheSecondTick) {
  AdmitChild();
  waiter.FireAll();  // the acceptance counts as a sign of life
  EXPECT_TRUE(Alive());
  waiter.FireAll();
  EXPECT_FALSE(Alive());
  // The periodic timer has to go with the link, or it would fire for a handler that has ended.
  EXPECT_TRUE(waiter.timers.empty());

  conn.EndLink();
  conn = FakeConn();
  conn.peer = Address("10.0.0.5", 40000);
  AdmitChild();
  for (int tick = 0; tick < 5; ++tick) {
    // One keep-alive between two ticks is enough to stay alive, however many ticks pass.
    conn.Feed(KeepAlivePackage(0, 0, 2));
    conn.Notify();
    waiter.FireAll();
    EXPECT_TRUE(Alive());
  }
}

TEST_F(ParentLinkTest, TheChildClosingEndsTheLink) {
  AdmitChild();
  // The 8-byte header announces 20 bytes, so the handler is still waiting for 12 more when the
  // peer closes.
  conn.Feed(RawPackage(20, kKeepAlive));  // a header, then the end
  conn.peerClosed = true;
  conn.NotifyAll(10);
  EXPECT_FALSE(Alive());
  EXPECT_EQ(node.removed, 1);
}

}  // namespace
}  // namespace strumio::test
