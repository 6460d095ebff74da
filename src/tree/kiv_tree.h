#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "framework/ievent_waiter.h"
#include "framework/ithread.h"
#include "framework/ithread_handler.h"
#include "framework/kiv_class.h"
#include "tree/ikiv_tree.h"
#include "tree/itree_http_service.h"
#include "tree/tree_link_node.h"

namespace strumio {

// Messages of the node thread.
inline constexpr uint32_t kTreeJoinMessage = 1280;
inline constexpr uint32_t kTreeSendMessage = 1281;      // lParam: SendRequest*
inline constexpr uint32_t kTreeIncomingMessage = 1282;  // lParam: socket
inline constexpr uint32_t kTreeLeaveMessage = 1283;
inline constexpr uint32_t kTreeBroadcastMessage = 1284;  // lParam: std::string* (root only)

// One node of the tree overlay: joins a parent breadth first, admits up to four non-NAT
// and eight NAT children, passes broadcasts down and directed messages to the NAT child
// they are for, and hands its own messages and state changes to its user thread.
class CKivTree : public kiv::CKivClass<IKivTree>,
                 public kiv::CKivClass<kiv::IThreadHandler>,
                 public ITreeLinkNode {
 public:
  static constexpr size_t kMaxNatChildren = 8;
  static constexpr size_t kMaxNonNatChildren = 4;
  // New attempts keep this many in flight at most (a wave of up to three).
  static constexpr int32_t kAttemptWindow = 5;

  explicit CKivTree(ITreeHttpService* service);
  ~CKivTree() override;

  // IKivTree
  void Release() override { delete this; }
  int32_t Initialize(int32_t treeId, const char* uid, int32_t uidLength, uint32_t userMessage,
                     uint32_t userThread) override;
  int32_t Join() override;
  int32_t GetInfo(int32_t type, void* buffer, int32_t size) override;
  void SendMessage(const TreeAddress& destination, const char* desId, int32_t desIdLength,
                   const char* message, int32_t messageLength) override;
  void Leave() override;
  void FreeMessage(TreeUserMessage* message) override;
  void FreeAddress(TreeAddress* address) override;

  // IThreadHandler, on the node thread.
  int32_t Run() override;
  int32_t OnMessage(uint32_t message, uintptr_t wParam, intptr_t lParam) override;

  // A root of the tree: never joins, takes links from the start and may originate
  // broadcasts. Called before Initialize.
  void BecomeRoot();
  // Root only: sends a broadcast with this payload to every child.
  void Broadcast(const std::string& payload);
  // Hands an incoming tree connection to the node thread; false when it could not.
  virtual bool HandOver(int socket);

  // ITreeLinkNode, on the node thread.
  bool AcceptParent(ChildNodeTcpHandler* handler, const TreeAddress& address) override;
  bool ParentLost(const TreeAddress& address) override;
  void JoinAttemptFailed(ChildNodeTcpHandler* handler) override;
  bool HasParent() override { return parentLink_ != nullptr; }
  bool IsParentLink(const ChildNodeTcpHandler* handler) override {
    return handler != nullptr && parentLink_ == handler;
  }
  void AddCandidate(const TreeAddress& address) override { m_nodeQueue.push_back(address); }
  void DeliverBroadcast(const uint8_t* package, int32_t len) override;
  void DeliverDirected(const std::string& desId, const uint8_t* package, int32_t len) override;
  void SetLevel(int32_t level) override;
  TreeCounts GetCounts() override;
  bool AddChild(const std::string& uid, const ChildRecord& record, bool nat) override;
  void RemoveChild(ParentNodeTcpHandler* handler) override;
  void UpdateChild(const std::string& uid, int32_t nat, int32_t nonnat, int32_t level) override;
  std::vector<TreeAddress> ListNonNatChildren() override;
  void Report(uintptr_t code, intptr_t argument) override;
  const std::string& Uid() override { return uid_; }
  void SendReport(const std::string& report) override;
  int32_t DrawSample() override;
  bool Debugging() override;

  // What the node knows of its place, for status pages; any thread.
  struct Status {
    TreeAddress parent;
    int32_t level = 0;
    std::vector<std::pair<std::string, ChildRecord>> nonNatChildren;
    std::vector<std::pair<std::string, ChildRecord>> natChildren;
  };
  Status GetStatus();

  // For tests that drive the node on their own thread.
  void UseEventWaiter(kiv::IEventWaiter* waiter) { waiter_ = waiter; }
  int32_t AttemptsInFlight() const { return attemptsInFlight_; }
  size_t QueuedCandidates() const { return m_nodeQueue.size(); }
  int32_t Level() const { return level_; }
  kiv::IThread* Thread() { return thread_; }

 protected:
  // The seams of the node toward the network and the tracker.
  virtual kiv::ITCPConn* MakeConnection();
  virtual kiv::ITCPConn* AdoptConnection(int socket);
  virtual int32_t LookupRootNodes(std::vector<TreeAddress>& list);

 private:
  void DoJoin();
  void TryNextCandidate();
  void DoLeave();
  void ResolveSend(std::unique_ptr<SendRequest> request);
  void DeliverToUser(const uint8_t* package, int32_t len);
  // Sends the package to every child, non-NAT ones first, each map in uid order.
  void SendToChildren(const uint8_t* package, int32_t len);
  void ClearParentAddress();
  void PostUser(uintptr_t code, intptr_t argument);
  void PublishStatus();

  std::mutex lock_;  // the parent address and the published status
  kiv::IThread* thread_ = nullptr;
  kiv::IEventWaiter* waiter_ = nullptr;
  int32_t m_treeID = 0;
  uint32_t userMessage_ = 0;
  std::string uid_;
  ChildNodeTcpHandler* parentLink_ = nullptr;
  std::deque<TreeAddress> m_nodeQueue;
  int32_t attemptsInFlight_ = 0;
  std::map<std::string, ChildRecord> natChildren_;
  std::map<std::string, ChildRecord> nonNatChildren_;
  uint32_t userThread_ = 0;
  TreeAddress parentAddress_;
  uint32_t joinStart_ = 0;
  ITreeHttpService* service_;
  int32_t level_ = 1;
  bool root_ = false;
  Status status_;
};

}  // namespace strumio
