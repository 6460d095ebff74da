#pragma once

// In-memory stand-ins for what the tree's link handlers touch: a connection fed with
// scripted reads, an event waiter whose timers the test fires, and a node that records
// every call. Header-only, shared by the unit tests and the fuzz target.

#include <cstdint>
#include <cstring>
#include <deque>
#include <map>
#include <string>
#include <vector>

#include "framework/ievent_waiter.h"
#include "framework/itcp_conn.h"
#include "framework/itcp_conn_handler.h"
#include "framework/itimer_handler.h"
#include "tree/tree_link_node.h"

namespace strumio::test {

class FakeConn : public kiv::ITCPConn {
 public:
  // What Recv hands out: each chunk is taken by one or more reads, never two chunks by
  // one read, as a socket that got them in separate segments would.
  std::deque<std::vector<uint8_t>> chunks;
  bool peerClosed = false;  // Recv returns 0 once the chunks are used up
  std::vector<uint8_t> sent;
  std::vector<int32_t> sendSizes;
  bool closed = false;
  bool connectCalled = false;
  bool failConnectAtOnce = false;
  // Set when a release came; the object stays for inspection, owned by the test.
  bool released = false;
  int recvCalls = 0;
  int32_t askedMax = 0;  // the largest size any Recv asked for
  strumio::Ipv4SocketAddress local;
  strumio::Ipv4SocketAddress peer;
  kiv::ITCPConnHandler* handler = nullptr;

  FakeConn() = default;
  FakeConn(const FakeConn&) = default;
  FakeConn& operator=(const FakeConn&) = default;
  // Handlers own themselves: a link still open when the test is done ends as its peer
  // would end it, so that the handler goes.
  ~FakeConn() override { EndLink(); }
  void EndLink() {
    for (int i = 0; handler && !released && i < 8; ++i) {
      chunks.clear();
      peerClosed = true;
      handler->OnRead(this);
    }
  }

  void Release() override { released = true; }
  kiv::ITCPConnHandler* GetHandler() override { return handler; }
  void SetHandler(kiv::ITCPConnHandler* h) override { handler = h; }
  int32_t GetLocalAddr(strumio::Ipv4SocketAddress* a) override {
    *a = local;
    return 0;
  }
  int32_t GetPeerAddr(strumio::Ipv4SocketAddress* a) override {
    *a = peer;
    return 0;
  }
  int32_t Connect(const strumio::Ipv4SocketAddress*) override {
    connectCalled = true;
    if (failConnectAtOnce) {
      closed = true;
      if (handler) handler->OnConnectFail(this);
      return -1;
    }
    return 0;
  }
  int32_t Close() override {
    closed = true;
    return 0;
  }
  int32_t Send(const void* bytes, int32_t count) override {
    const auto* b = static_cast<const uint8_t*>(bytes);
    sent.insert(sent.end(), b, b + count);
    sendSizes.push_back(count);
    return 0;
  }
  int32_t SendData(const void* bytes, int32_t count) override { return Send(bytes, count); }
  int32_t Recv(void* buffer, int32_t size) override {
    ++recvCalls;
    if (size > askedMax) askedMax = size;
    if (closed) return 0;
    if (chunks.empty()) return peerClosed ? 0 : -1;
    std::vector<uint8_t>& front = chunks.front();
    const auto take =
        static_cast<int32_t>(std::min<size_t>(front.size(), static_cast<size_t>(size)));
    std::memcpy(buffer, front.data(), static_cast<size_t>(take));
    front.erase(front.begin(), front.begin() + take);
    if (front.empty()) chunks.pop_front();
    return take;
  }
  int32_t RecvData(void* buffer, int32_t size) override { return Recv(buffer, size); }
  int32_t SuspendRead() override { return 0; }
  int32_t ResumeRead() override { return 0; }
  void SetSendLimit(int32_t) override {}

  void Feed(const std::vector<uint8_t>& bytes) { chunks.push_back(bytes); }
  // One read notification, as the event loop gives it while bytes wait.
  void Notify() {
    if (handler) handler->OnRead(this);
  }
  // Notifications until no bytes wait or the handler left the connection.
  int NotifyAll(int limit = 100000) {
    int n = 0;
    while (handler && (!chunks.empty() || peerClosed) && n < limit) {
      handler->OnRead(this);
      ++n;
      if (peerClosed && chunks.empty()) break;
    }
    return n;
  }
};

class FakeWaiter : public kiv::IEventWaiter {
 public:
  struct Timer {
    kiv::ITimerHandler* handler;
    uint32_t due;
    uint32_t period;
  };
  std::map<int, Timer> timers;  // by id; the handle is the address of the id's slot
  std::map<int, int> slots;
  int next = 1;
  int killed = 0;

  void Release() override {}
  void SetMessageHandler(kiv::IThreadHandler*) override {}
  bool AddEvent(strumio::platform::Waitable*, kiv::IEventHandler*) override { return true; }
  bool RemoveEvent(kiv::IEventHandler*) override { return true; }
  void Loop() override {}
  kiv::TimerHandle SetTimer(kiv::ITimerHandler* handler, uint32_t due, uint32_t period) override {
    const int id = next++;
    timers[id] = Timer{handler, due, period};
    slots[id] = id;
    return &slots[id];
  }
  int32_t KillTimer(kiv::TimerHandle timer) override {
    const int id = *static_cast<const int*>(timer);
    ++killed;
    return timers.erase(id) ? 1 : 0;
  }
  // Fires every live timer once (a copy: handlers may kill timers while firing).
  void FireAll() {
    auto copy = timers;
    for (auto& [id, timer] : copy) {
      if (timers.count(id)) timer.handler->OnTimer(&slots[id]);
    }
  }
};

// A node that records what the handlers ask of it.
class FakeNode : public strumio::ITreeLinkNode {
 public:
  bool acceptParent = true;
  bool addChild = true;
  bool hasParent = false;
  bool debugging = false;
  int32_t sample = 1;
  strumio::ChildNodeTcpHandler* parentLink = nullptr;
  std::string uid = "node-uid";
  std::vector<strumio::TreeAddress> candidates;
  std::vector<std::vector<uint8_t>> broadcasts;
  std::vector<std::pair<std::string, std::vector<uint8_t>>> directed;
  std::vector<std::string> reports;
  std::vector<uintptr_t> events;
  std::vector<std::string> addedChildren;
  std::vector<bool> addedNat;
  std::vector<strumio::ChildRecord> records;
  std::vector<strumio::TreeAddress> nonNatList;
  int removed = 0;
  int attemptsFailed = 0;
  int parentsLost = 0;
  int32_t level = 1;
  strumio::TreeCounts counts{3, 2, 1};
  struct Update {
    std::string uid;
    int32_t nat, nonnat, level;
  };
  std::vector<Update> updates;

  bool AcceptParent(strumio::ChildNodeTcpHandler* h, const strumio::TreeAddress&) override {
    if (!acceptParent) return false;
    parentLink = h;
    return true;
  }
  bool ParentLost(const strumio::TreeAddress&) override {
    ++parentsLost;
    parentLink = nullptr;
    return true;
  }
  void JoinAttemptFailed(strumio::ChildNodeTcpHandler*) override { ++attemptsFailed; }
  bool HasParent() override { return hasParent || parentLink != nullptr; }
  bool IsParentLink(const strumio::ChildNodeTcpHandler* h) override { return h && h == parentLink; }
  void AddCandidate(const strumio::TreeAddress& a) override { candidates.push_back(a); }
  void DeliverBroadcast(const uint8_t* p, int32_t len) override {
    broadcasts.emplace_back(p, p + len);
  }
  void DeliverDirected(const std::string& id, const uint8_t* p, int32_t len) override {
    directed.emplace_back(id, std::vector<uint8_t>(p, p + len));
  }
  void SetLevel(int32_t l) override { level = l; }
  strumio::TreeCounts GetCounts() override { return counts; }
  bool AddChild(const std::string& id, const strumio::ChildRecord& r, bool nat) override {
    addedChildren.push_back(id);
    addedNat.push_back(nat);
    records.push_back(r);
    return addChild;
  }
  void RemoveChild(strumio::ParentNodeTcpHandler*) override { ++removed; }
  void UpdateChild(const std::string& id, int32_t nat, int32_t nonnat, int32_t l) override {
    updates.push_back(Update{id, nat, nonnat, l});
  }
  std::vector<strumio::TreeAddress> ListNonNatChildren() override { return nonNatList; }
  void Report(uintptr_t code, intptr_t) override { events.push_back(code); }
  const std::string& Uid() override { return uid; }
  void SendReport(const std::string& r) override { reports.push_back(r); }
  int32_t DrawSample() override { return sample; }
  bool Debugging() override { return debugging; }
};

inline std::vector<uint8_t> Bytes(const std::string& text) {
  return std::vector<uint8_t>(text.begin(), text.end());
}

inline std::vector<uint8_t> Concat(std::vector<uint8_t> a, const std::vector<uint8_t>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// A raw package header with any len and type, followed by body bytes.
inline std::vector<uint8_t> RawPackage(int32_t len, int32_t type, std::vector<uint8_t> body = {}) {
  std::vector<uint8_t> bytes(8);
  strumio::WriteLe32(bytes.data(), len);
  strumio::WriteLe32(bytes.data() + 4, type);
  bytes.insert(bytes.end(), body.begin(), body.end());
  return bytes;
}

inline std::vector<uint8_t> JoinRequestPackage(const strumio::TreeAddress& declared,
                                               const std::string& uid) {
  return Concat(strumio::JoinRequestFixed(1000, declared, static_cast<int32_t>(uid.size())),
                Bytes(uid));
}

inline strumio::TreeAddress Address(const char* dotted, uint16_t port) {
  strumio::TreeAddress a;
  strumio::TreeAddress::FromText(dotted, port, a);
  return a;
}

}  // namespace strumio::test
