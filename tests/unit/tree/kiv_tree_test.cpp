// The tree node's join, admission and delivery rules, driven on the test thread through
// in-memory connections.

#include <gtest/gtest.h>

#include <memory>

#include "framework/ithread.h"
#include "platform/message_queue.h"
#include "platform/system.h"
#include "support/tree_fakes.h"
#include "tree/kiv_tree.h"
#include "tree/tree_events.h"
#include "tree/tree_package.h"

namespace strumio::test {
namespace {

// Records the message numbers posted to the node's thread and runs none of them. Work the node
// defers to itself therefore stays undone until a test calls OnMessage.
class FakeThread : public kiv::IThread {
 public:
  std::vector<uint32_t> posted;
  void Release() override {}
  int32_t Start() override { return 0; }
  bool PostMessage(uint32_t message, uintptr_t, intptr_t lParam) override {
    posted.push_back(message);
    // A send message carries ownership of its request in lParam. No thread will ever take it here,
    // so it is freed on the spot.
    if (message == kTreeSendMessage) delete reinterpret_cast<SendRequest*>(lParam);
    return true;
  }
  int32_t Call(uint32_t, uintptr_t, intptr_t) override { return 0; }
  int32_t GetMessage(kiv::Message*) override { return 0; }
  int32_t MessageLoop() override { return 0; }
  int32_t Suspend() override { return 0; }
  int32_t Resume() override { return 0; }
  int32_t Stop(bool) override { return 0; }
  int32_t Wait(int32_t) override { return 0; }
  int32_t Reserved() override { return 0; }
};

class FakeService : public ITreeHttpService {
 public:
  FakeThread thread;
  std::vector<std::pair<int32_t, CKivTree*>> registered;
  void RegisterTree(int32_t id, CKivTree* node) override { registered.emplace_back(id, node); }
  kiv::IThread* CreateThread(kiv::IThreadHandler*, const char*, bool, int32_t) override {
    // The thread is a member of the service and its Release does nothing, so the node can release
    // it without destroying it.
    return &thread;
  }
  int32_t GetPort() override { return 8123; }
};

// Connections keep the order in which the node sent to them.
struct OrderedConn : FakeConn {
  // Points at the counter of the tree that made the connection. It must be set before the first
  // Send, which dereferences it.
  int* clock = nullptr;
  std::vector<int> sentAt;
  int32_t Send(const void* bytes, int32_t count) override {
    // All connections of a tree draw from one counter, so send positions can be compared between
    // connections as well as within one.
    sentAt.push_back((*clock)++);
    return FakeConn::Send(bytes, count);
  }
};

// Replaces the places where the node reaches outside: opening and adopting connections, looking up
// roots, sending reports and drawing samples. It owns the connections, so links still open must
// end before the tree is deleted.
class TestTree : public CKivTree {
 public:
  explicit TestTree(ITreeHttpService* service) : CKivTree(service) {}
  int32_t lookupResult = 1;
  std::vector<TreeAddress> roots;
  // The node keeps plain pointers to these connections. Holding each through unique_ptr keeps its
  // address fixed when the vector grows.
  std::vector<std::unique_ptr<OrderedConn>> made;      // by MakeConnection, in order
  std::vector<std::unique_ptr<OrderedConn>> incoming;  // for AdoptConnection, in order
  size_t nextIncoming = 0;
  std::vector<std::string> reports;
  bool debugging = false;
  int clock = 0;

  OrderedConn& Incoming(const TreeAddress& peer) {
    incoming.push_back(std::make_unique<OrderedConn>());
    incoming.back()->clock = &clock;
    incoming.back()->peer = peer;
    return *incoming.back();
  }
  void SendReport(const std::string& report) override { reports.push_back(report); }
  int32_t DrawSample() override { return 1; }
  bool Debugging() override { return debugging; }

 protected:
  kiv::ITCPConn* MakeConnection() override {
    made.push_back(std::make_unique<OrderedConn>());
    made.back()->clock = &clock;
    made.back()->local = Address("10.0.0.7", 50000);
    return made.back().get();
  }
  // The socket argument is ignored and the next prepared connection is handed out. Each
  // kTreeIncomingMessage therefore needs its own earlier call to Incoming, or the index runs past
  // the end.
  kiv::ITCPConn* AdoptConnection(int) override { return incoming[nextIncoming++].get(); }
  int32_t LookupRootNodes(std::vector<TreeAddress>& list) override {
    list = roots;
    return lookupResult;
  }
};

struct UserEvent {
  uintptr_t code;
  // After Drain this is only a number for TREE_MESSAGE and TREE_JOINED, because the object it
  // pointed to has been freed.
  intptr_t data;
};

// Runs a node of tree 1000 with uid "me" on the test thread. Tests hand it messages through
// OnMessage, answer its connections with Refuse or Accept, add children with Child, and collect
// what it told the user with Drain.
class KivTreeTest : public ::testing::Test {
 protected:
  KivTreeTest() : tree(new TestTree(&service)) {
    platform::MessageQueue::ForCurrentThread();
    tree->UseEventWaiter(&waiter);
    // The node posts its user events to this thread's id, which is how they end up in the queue
    // that Drain empties.
    tree->Initialize(1000, "me", 2, WM_KIVTREE_MSG, platform::CurrentThreadId());
  }
  ~KivTreeTest() override {
    // Links still open end first; ending an attempt may start the next one.
    for (size_t i = 0; i < tree->incoming.size(); ++i) tree->incoming[i]->EndLink();
    // Ending an attempt can add to made, which would invalidate an iterator. Indexing and reading
    // the size again on each pass also ends the attempts started meanwhile.
    for (size_t i = 0; i < tree->made.size(); ++i) tree->made[i]->EndLink();
    // Events left over still own data that is freed through the tree, so they are drained before
    // it is deleted.
    Drain();
    delete tree;
  }
  // The user events posted so far; the data they carry is freed.
  std::vector<UserEvent> Drain(std::vector<std::string>* payloads = nullptr) {
    std::vector<UserEvent> events;
    platform::Message message;
    while (platform::MessageQueue::ForCurrentThread().Peek(message, true)) {
      if (message.message != WM_KIVTREE_MSG) continue;
      events.push_back({message.wParam, message.lParam});
      if (message.wParam == TREE_MESSAGE) {
        auto* m = reinterpret_cast<TreeUserMessage*>(message.lParam);
        // The payload is copied by its length, and before FreeMessage makes the pointer invalid.
        if (payloads) payloads->emplace_back(m->payload, static_cast<size_t>(m->length));
        tree->FreeMessage(m);
      }
      if (message.wParam == TREE_JOINED)
        tree->FreeAddress(reinterpret_cast<TreeAddress*>(message.lParam));
    }
    return events;
  }
  static std::vector<uintptr_t> Codes(const std::vector<UserEvent>& events) {
    std::vector<uintptr_t> codes;
    for (const UserEvent& e : events) codes.push_back(e.code);
    return codes;
  }
  // Attempt i answers with a refusal naming these candidates.
  void Refuse(size_t i, const std::vector<TreeAddress>& candidates) {
    // The count in the fixed part must match the 16-byte addresses appended below, or the link
    // would treat the response as malformed.
    auto response = JoinResponseFixed(0, static_cast<int32_t>(candidates.size()));
    for (const TreeAddress& c : candidates) {
      std::vector<uint8_t> a(16);
      WriteTreeAddress(a.data(), c);
      response = Concat(response, a);
    }
    tree->made[i]->Feed(response);
    tree->made[i]->Notify();
  }
  void Accept(size_t i) {
    tree->made[i]->Feed(JoinResponseFixed(1, 0));
    tree->made[i]->Notify();
  }
  // A child joins through an incoming connection; its connection.
  OrderedConn& Child(const std::string& uid, const char* address, bool nat) {
    OrderedConn& conn = tree->Incoming(Address(address, 40000));
    conn.Feed(JoinRequestPackage(Address(nat ? "192.168.0.2" : address, 9000), uid));
    // The request is fed beforehand because no Notify follows: the child is admitted or refused
    // within this call.
    tree->OnMessage(kTreeIncomingMessage, 0, 0);
    return conn;
  }
  static bool Open(const FakeConn& c) { return c.handler != nullptr && !c.released; }
  static TreeAddress Root(int i) { return Address("10.0.9.1", static_cast<uint16_t>(8000 + i)); }

  FakeService service;
  FakeWaiter waiter;
  TestTree* tree;
};

TEST_F(KivTreeTest, AJoinTriesEveryRootAndWidensBreadthFirst) {
  tree->roots = {Root(1), Root(2)};
  tree->OnMessage(kTreeJoinMessage, 0, 0);
  ASSERT_EQ(tree->made.size(), 2u);
  EXPECT_EQ(tree->AttemptsInFlight(), 2);
  // First refused with three: one still in flight, so two start and one waits.
  Refuse(0, {Root(3), Root(4), Root(5)});
  EXPECT_EQ(tree->made.size(), 4u);
  EXPECT_EQ(tree->QueuedCandidates(), 1u);
  // Two attempts less the refused one plus the two started makes three.
  EXPECT_EQ(tree->AttemptsInFlight(), 3);
  // Second refused with three more: the waiting one and the first new one start.
  Refuse(1, {Root(6), Root(7), Root(8)});
  EXPECT_EQ(tree->made.size(), 6u);
  // One was waiting, three came in and two started, which leaves two.
  EXPECT_EQ(tree->QueuedCandidates(), 2u);
  // A refusal alone tells the user nothing as long as other attempts are running.
  EXPECT_TRUE(Drain().empty());
}

TEST_F(KivTreeTest, AJoinWhereEveryAttemptFailsPostsJoinFailedOnceWithReasonTwo) {
  tree->roots = {Root(1), Root(2)};
  tree->OnMessage(kTreeJoinMessage, 0, 0);
  Refuse(0, {});
  EXPECT_TRUE(Drain().empty());  // one is still in flight
  // A close without any response counts as a failed attempt just like a refusal. This was the last
  // one, so the join fails now.
  tree->made[1]->peerClosed = true;
  tree->made[1]->Notify();
  EXPECT_EQ(Codes(Drain()), std::vector<uintptr_t>{TREE_JOIN_FAILED});
  ASSERT_EQ(tree->reports.size(), 1u);
  EXPECT_EQ(tree->reports[0].rfind("/kivTreeJoinFail.gif?uid=me&timestamp=", 0), 0u);
  EXPECT_NE(tree->reports[0].find("&reason=2&spendtime="), std::string::npos);
}

TEST_F(KivTreeTest, AFailedLookupPostsJoinFailedWithReasonOne) {
  // A negative lookup result fails the join before any connection is made.
  tree->lookupResult = -4;
  tree->OnMessage(kTreeJoinMessage, 0, 0);
  EXPECT_EQ(Codes(Drain()), std::vector<uintptr_t>{TREE_JOIN_FAILED});
  ASSERT_EQ(tree->reports.size(), 1u);
  EXPECT_NE(tree->reports[0].find("&reason=1&"), std::string::npos);
  EXPECT_TRUE(tree->made.empty());
}

TEST_F(KivTreeTest, AnAcceptanceMakesTheParentAndLaterAcceptancesAreRefused) {
  tree->roots = {Root(1), Root(2)};
  tree->OnMessage(kTreeJoinMessage, 0, 0);
  // The second attempt wins, so the parent must be Root(2) whatever the order of the starts.
  Accept(1);
  const auto events = Drain();
  ASSERT_EQ(Codes(events), std::vector<uintptr_t>{TREE_JOINED});
  ASSERT_EQ(service.registered.size(), 1u);
  EXPECT_EQ(service.registered[0].first, 1000);
  TreeAddress parent;
  ASSERT_EQ(tree->GetInfo(1, &parent, 16), 0);
  EXPECT_EQ(parent.Text(), Root(2).Text());
  // The address takes 16 bytes; a buffer of 15 is rejected, and so is the unknown kind 2 below.
  EXPECT_EQ(tree->GetInfo(1, &parent, 15), -1);
  EXPECT_EQ(tree->GetInfo(2, &parent, 16), -1);
  ASSERT_EQ(tree->reports.size(), 1u);
  EXPECT_NE(tree->reports[0].find("/kivTreeJoinSucc.gif?uid=me&timestamp="), std::string::npos);
  EXPECT_NE(tree->reports[0].find("&parentAddr=10.0.9.1&spendtime="), std::string::npos);

  Accept(0);  // the other attempt was accepted too: closed, no second parent
  EXPECT_FALSE(Open(*tree->made[0]));
  EXPECT_TRUE(Open(*tree->made[1]));
  EXPECT_TRUE(Drain().empty());
  tree->OnMessage(kTreeJoinMessage, 0, 0);  // a join with a parent does nothing
  EXPECT_EQ(tree->made.size(), 2u);
}

TEST_F(KivTreeTest, ALostParentIsReportedBeforeTheRejoinAndTheChildrenStay) {
  tree->roots = {Root(1)};
  tree->OnMessage(kTreeJoinMessage, 0, 0);
  Accept(0);
  Drain();
  OrderedConn& child = Child("kid", "10.0.0.30", false);
  // Clears what was posted so far, so that the comparison below sees only what losing the parent
  // causes.
  service.thread.posted.clear();
  tree->made[0]->peerClosed = true;
  tree->made[0]->Notify();
  EXPECT_EQ(Codes(Drain()), std::vector<uintptr_t>{TREE_PARENT_LOST});
  // The rejoin is posted to the node's thread and not started while the old link is still ending.
  // The fake thread only records it, so no new attempt appears here.
  EXPECT_EQ(service.thread.posted, std::vector<uint32_t>{kTreeJoinMessage});
  EXPECT_TRUE(Open(child));
  TreeAddress parent;
  tree->GetInfo(1, &parent, 16);
  // The parent's address must read as zero again, or callers would go on seeing the lost one.
  EXPECT_EQ(parent.address, 0u);
  EXPECT_EQ(parent.port, 0u);
}

TEST_F(KivTreeTest, ChildrenAreAdmittedUpToTheLimitsAndThenGetTheNonNatList) {
  for (int i = 0; i < 4; ++i)
    Child("n" + std::to_string(i), ("10.0.1." + std::to_string(i + 1)).c_str(), false);
  for (int i = 0; i < 8; ++i)
    Child("t" + std::to_string(i), ("10.0.2." + std::to_string(i + 1)).c_str(), true);
  for (auto& conn : tree->incoming) EXPECT_TRUE(Open(*conn));
  // No child has sent a keep-alive, so the counts hold direct children alone: four non-NAT and
  // eight NAT.
  EXPECT_EQ(tree->GetCounts().nonnat, 4);
  EXPECT_EQ(tree->GetCounts().nat, 8);

  OrderedConn& fifth = Child("n9", "10.0.1.9", false);
  EXPECT_FALSE(Open(fifth));
  // The refusal has a fixed part of 16 bytes and one 16-byte address for each of the four non-NAT
  // children, 80 bytes in all.
  ASSERT_EQ(fifth.sent.size(), 16u + 4 * 16u);
  EXPECT_EQ(ReadLe32(fifth.sent.data() + 8), 0);
  EXPECT_EQ(ReadLe32(fifth.sent.data() + 12), 4);
  // The list gives the port from the child's join request, 9000, and not 40000, the port its
  // connection came from.
  EXPECT_EQ(ReadTreeAddress(fifth.sent.data() + 16).Text(), "10.0.1.1:9000");
  OrderedConn& ninth = Child("t9", "10.0.2.9", true);
  EXPECT_FALSE(Open(ninth));
  // A known child reconnecting while its map is full is refused as well.
  OrderedConn& again = Child("n0", "10.0.1.1", false);
  EXPECT_FALSE(Open(again));
  // Refusing the second connection must not cost the child the link it already has.
  EXPECT_TRUE(Open(*tree->incoming[0]));
}

TEST_F(KivTreeTest, AChildJoiningAgainReplacesItsOldLink) {
  OrderedConn& first = Child("kid", "10.0.1.1", false);
  OrderedConn& second = Child("kid", "10.0.1.1", false);
  EXPECT_FALSE(Open(first));
  EXPECT_TRUE(first.closed);
  EXPECT_TRUE(Open(second));
  // The uid identifies the child, so the new link takes the place of the old one. There is room
  // for this because only one of the four non-NAT places is taken.
  EXPECT_EQ(tree->GetCounts().nonnat, 1);
}

TEST_F(KivTreeTest, GrandchildrenCountThroughNonNatChildrenOnly) {
  OrderedConn& a = Child("a", "10.0.1.1", false);
  OrderedConn& b = Child("b", "10.0.2.1", true);
  // The non-NAT count comes first in the package, then the NAT count, then the level.
  a.Feed(KeepAlivePackage(3, 4, 2));
  a.Notify();
  b.Feed(KeepAlivePackage(5, 6, 2));
  b.Notify();
  const TreeCounts counts = tree->GetCounts();
  // The 5 and 6 reported by the NAT child are left out; with them the totals would be 9 and 11
  // instead of 4 and 5.
  EXPECT_EQ(counts.nonnat, 1 + 3);
  EXPECT_EQ(counts.nat, 1 + 4);
}

TEST_F(KivTreeTest, ABroadcastGoesToTheUserThenToNonNatThenToNatChildren) {
  tree->roots = {Root(1)};
  tree->OnMessage(kTreeJoinMessage, 0, 0);
  Accept(0);
  Drain();
  // The children join in the reverse of the expected sending order, and "a-nat" sorts before "b".
  // Neither joining order nor one list sorted by uid would give the order checked below.
  OrderedConn& nat = Child("a-nat", "10.0.2.1", true);
  OrderedConn& nonNatB = Child("b", "10.0.1.2", false);
  OrderedConn& nonNatA = Child("a", "10.0.1.1", false);
  for (auto* c : {&nat, &nonNatA, &nonNatB}) {
    // The join responses are cleared together with their positions, so sentAt[0] belongs to the
    // broadcast.
    c->sent.clear();
    c->sentAt.clear();
  }
  // The package names tree 4242 and not the node's 1000, and it must still be passed on unchanged.
  const auto package = MessagePackage(4242, "", "@2024-01-01 10:00@hello");
  tree->made[0]->Feed(package);
  tree->made[0]->Notify();
  std::vector<std::string> payloads;
  EXPECT_EQ(Codes(Drain(&payloads)), std::vector<uintptr_t>{TREE_MESSAGE});
  EXPECT_EQ(payloads, std::vector<std::string>{"@2024-01-01 10:00@hello"});
  for (auto* c : {&nat, &nonNatA, &nonNatB}) EXPECT_EQ(c->sent, package);  // byte for byte
  ASSERT_EQ(nonNatA.sentAt.size(), 1u);
  EXPECT_LT(nonNatA.sentAt[0], nonNatB.sentAt[0]);
  EXPECT_LT(nonNatB.sentAt[0], nat.sentAt[0]);
  EXPECT_EQ(tree->reports.size(), 1u);  // the join only: the sample was not 0
}

TEST_F(KivTreeTest, MessageReportsAreForcedByTheDebugSwitchButNeverMadeForConnectTexts) {
  tree->debugging = true;
  tree->roots = {Root(1)};
  tree->OnMessage(kTreeJoinMessage, 0, 0);
  Accept(0);
  tree->reports.clear();
  // The first text shows that CONNECT is recognised in any mix of cases. It is left out of the
  // reports but still reaches the user.
  for (const char* payload : {"cOnNeCt 10.0.0.1:5", "@12:34@x", "no at sign"}) {
    tree->made[0]->Feed(MessagePackage(1, "", payload));
    tree->made[0]->Notify();
  }
  ASSERT_EQ(tree->reports.size(), 2u);
  // The server time is the text between the two at signs, here 12:34. The tree is the node's own
  // 1000, although the package says 1.
  EXPECT_NE(tree->reports[0].find("&servertime=12:34&treeID=1000"), std::string::npos);
  // Without at signs the whole text stands in for the server time.
  EXPECT_NE(tree->reports[1].find("&servertime=no at sign&"), std::string::npos);
  EXPECT_EQ(Drain().size(), 4u);  // joined, three messages
}

TEST_F(KivTreeTest, DirectedMessagesReachTheUserOrANatChildOnly) {
  OrderedConn& nat = Child("nat-kid", "10.0.2.1", true);
  OrderedConn& nonNat = Child("open-kid", "10.0.1.1", false);
  nat.sent.clear();
  nonNat.sent.clear();
  struct Case {
    std::string desId;
    bool toUser;
    bool toNat;
  };
  // A message for "open-kid" is dropped although that child is connected: only NAT children are
  // served over their own link.
  for (const Case& c : {Case{"me", true, false}, Case{"nat-kid", false, true},
                        Case{"open-kid", false, false}, Case{"stranger", false, false}}) {
    SCOPED_TRACE(c.desId);
    const auto package = MessagePackage(1000, c.desId, "CONNECT 1.2.3.4:99");
    // A message link carries one package and is closed by the node afterwards, whether or not the
    // message found a receiver.
    OrderedConn& link = tree->Incoming(Address("10.0.3.3", 1234));
    link.Feed(package);
    tree->OnMessage(kTreeIncomingMessage, 0, 0);
    EXPECT_FALSE(Open(link));
    EXPECT_EQ(Drain().size(), c.toUser ? 1u : 0u);
    EXPECT_EQ(nat.sent, c.toNat ? package : std::vector<uint8_t>{});
    nat.sent.clear();
    EXPECT_TRUE(nonNat.sent.empty());
  }
}

TEST_F(KivTreeTest, SendsGoOverANatChildsLinkOrAMessageLink) {
  OrderedConn& nat = Child("nat-kid", "10.0.2.1", true);
  nat.sent.clear();
  auto request = std::make_unique<SendRequest>();
  request->desId = "nat-kid";
  request->message = "CONNECT 9.9.9.9:1";
  request->treeId = 1000;
  // release hands the request to the node through lParam; keeping the unique_ptr would free it
  // twice.
  tree->OnMessage(kTreeSendMessage, 0, reinterpret_cast<intptr_t>(request.release()));
  EXPECT_EQ(nat.sent, MessagePackage(1000, "nat-kid", "CONNECT 9.9.9.9:1"));
  EXPECT_TRUE(tree->made.empty());

  request = std::make_unique<SendRequest>();
  // No child has the uid "far-away", so the node needs this address to open a link of its own.
  request->destination = Address("10.0.5.5", 8000);
  request->desId = "far-away";
  request->message = "CONNECT 9.9.9.9:1";
  tree->OnMessage(kTreeSendMessage, 0, reinterpret_cast<intptr_t>(request.release()));
  ASSERT_EQ(tree->made.size(), 1u);
  EXPECT_TRUE(tree->made[0]->connectCalled);
}

TEST_F(KivTreeTest, LeavingClosesEveryLinkWithoutARejoin) {
  tree->roots = {Root(1)};
  tree->OnMessage(kTreeJoinMessage, 0, 0);
  Accept(0);
  Drain();
  OrderedConn& a = Child("a", "10.0.1.1", false);
  OrderedConn& b = Child("b", "10.0.2.1", true);
  // Clears earlier posts, so that a rejoin caused by leaving would stand out below.
  service.thread.posted.clear();
  tree->OnMessage(kTreeLeaveMessage, 0, 0);
  EXPECT_FALSE(Open(*tree->made[0]));
  EXPECT_FALSE(Open(a));
  EXPECT_FALSE(Open(b));
  // Unlike a parent that closes, leaving reports no lost parent, even though the parent link ends
  // here too.
  EXPECT_TRUE(Drain().empty());
  EXPECT_TRUE(service.thread.posted.empty());
  EXPECT_EQ(tree->GetCounts().nonnat, 0);
}

}  // namespace
}  // namespace strumio::test
