/*
 * Runs one overlay node on its own thread. The user's calls only post messages, and OnMessage
 * carries them out on the node thread, where the parent link, the candidate queue and the child
 * maps are used without a lock; lock_ guards just the parent address and the published status. A
 * join queues the root nodes and starts a ChildNodeTcpHandler for each candidate, which comes back
 * through AcceptParent or JoinAttemptFailed. Packages from the parent go to the user, to the
 * children or to both, and results reach the user thread through PostUser. Initialize must come
 * before the posting calls, which do nothing without a thread.
 */
#include "tree/kiv_tree.h"

#include <cstdio>
#include <cstring>

#include "common/log_channels.h"
#include "framework/event_waiter.h"
#include "framework/tcp_client.h"
#include "platform/message_queue.h"
#include "platform/system.h"
#include "tree/child_node_tcp_handler.h"
#include "tree/gt_connector.h"
#include "tree/parent_node_tcp_handler.h"
#include "tree/send_message_tcp_handler.h"
#include "tree/tree_reports.h"

namespace strumio {

namespace {

// The family is cleared as well, so that GetInfo hands out nothing but zero bytes when there is no
// parent.
TreeAddress ZeroAddress() {
  TreeAddress address;
  address.family = 0;
  return address;
}

}  // namespace

CKivTree::CKivTree(ITreeHttpService* service) : parentAddress_(ZeroAddress()), service_(service) {
  status_.parent = ZeroAddress();
  status_.level = level_;
}

CKivTree::~CKivTree() = default;

// The values are stored before the thread starts, because the node thread reads them without a
// lock. A null uid or a length of zero or less gives an empty uid.
int32_t CKivTree::Initialize(int32_t treeId, const char* uid, int32_t uidLength,
                             uint32_t userMessage, uint32_t userThread) {
  m_treeID = treeId;
  uid_.assign(uid ? uid : "", uid && uidLength > 0 ? static_cast<size_t>(uidLength) : 0);
  userMessage_ = userMessage;
  userThread_ = userThread;
  char name[40];
  std::snprintf(name, sizeof name, "Tree %p", static_cast<void*>(this));
  kiv::IThread* thread =
      service_->CreateThread(static_cast<kiv::IThreadHandler*>(this), name, false, 0);
  if (!thread) return -1;
  thread->Start();
  thread_ = thread;
  return 0;
}

// The 0 says nothing of the outcome, which reaches the user thread later as TREE_JOINED or
// TREE_JOIN_FAILED.
int32_t CKivTree::Join() {
  if (thread_) thread_->PostMessage(kTreeJoinMessage, 0, 0);
  return 0;
}

int32_t CKivTree::GetInfo(int32_t type, void* buffer, int32_t size) {
  if (type != 1 || size != static_cast<int32_t>(sizeof(TreeAddress)) || !buffer) return -1;
  // The node thread changes the address when a parent is won or lost; the lock keeps a caller from
  // copying half of each.
  std::lock_guard guard(lock_);
  std::memcpy(buffer, &parentAddress_, sizeof parentAddress_);
  return 0;
}

void CKivTree::SendMessage(const TreeAddress& destination, const char* desId, int32_t desIdLength,
                           const char* message, int32_t messageLength) {
  if (!thread_) return;
  // The texts are copied, so the caller's buffers need not outlast the call. A posted request
  // belongs to the node thread, which takes it back into a unique_ptr; if the post fails it is
  // deleted here.
  auto* request = new SendRequest;
  request->destination = destination;
  if (desId && desIdLength > 0) request->desId.assign(desId, static_cast<size_t>(desIdLength));
  if (message && messageLength > 0)
    request->message.assign(message, static_cast<size_t>(messageLength));
  request->treeId = m_treeID;
  if (!thread_->PostMessage(kTreeSendMessage, 0, reinterpret_cast<intptr_t>(request)))
    delete request;
}

void CKivTree::Leave() {
  if (thread_) thread_->PostMessage(kTreeLeaveMessage, 0, 0);
}

// Undoes the two allocations of DeliverToUser, the payload array and the record. The user calls
// this for each TREE_MESSAGE received, and FreeAddress for the address that comes with
// TREE_JOINED.
void CKivTree::FreeMessage(TreeUserMessage* message) {
  if (!message) return;
  delete[] message->payload;
  delete message;
}

void CKivTree::FreeAddress(TreeAddress* address) {
  delete address;
}

// Level 0 makes the direct children level 1, as they add one to the level their parent reports. A
// tree id of 0, which is what the node has before Initialize, is registered as 1000.
void CKivTree::BecomeRoot() {
  root_ = true;
  level_ = 0;
  PublishStatus();
  service_->RegisterTree(m_treeID != 0 ? m_treeID : 1000, this);
}

// The copy changes hands as the request in SendMessage does. Whether this node is a root is judged
// on the node thread, which drops the text otherwise.
void CKivTree::Broadcast(const std::string& payload) {
  if (!thread_) return;
  auto* copy = new std::string(payload);
  if (!thread_->PostMessage(kTreeBroadcastMessage, 0, reinterpret_cast<intptr_t>(copy)))
    delete copy;
}

bool CKivTree::HandOver(int socket) {
  return thread_ && thread_->PostMessage(kTreeIncomingMessage, 0, socket);
}

int32_t CKivTree::Run() {
  TLOG("启动CKivTree。\n");
  auto* waiter = new kiv::CEventWaiter;
  // Stored before the loop starts, since the connections and link handlers made from OnMessage are
  // built on this waiter.
  waiter_ = waiter;
  waiter->SetMessageHandler(this);
  waiter->Loop();
  TLOG("停止CKivTree。\n");
  return 0;
}

int32_t CKivTree::OnMessage(uint32_t message, uintptr_t, intptr_t lParam) {
  switch (message) {
    case kTreeJoinMessage:
      DoJoin();
      break;
    case kTreeSendMessage:
      if (lParam) ResolveSend(std::unique_ptr<SendRequest>(reinterpret_cast<SendRequest*>(lParam)));
      break;
    case kTreeIncomingMessage:
      ParentNodeTcpHandler::Adopt(waiter_, this, m_treeID,
                                  AdoptConnection(static_cast<int>(lParam)));
      break;
    case kTreeLeaveMessage:
      DoLeave();
      break;
    case kTreeBroadcastMessage: {
      // Taking ownership comes before the root check, so the text is freed on a node that is not a
      // root too. The empty destination id is what makes receivers treat the package as a
      // broadcast.
      std::unique_ptr<std::string> payload(reinterpret_cast<std::string*>(lParam));
      if (payload && root_) {
        const auto package = MessagePackage(m_treeID, "", *payload);
        TLOG("根节点发出广播消息：%s ，CKivTree %p \n", payload->c_str(), static_cast<void*>(this));
        SendToChildren(package.data(), static_cast<int32_t>(package.size()));
      }
      break;
    }
    default:
      break;
  }
  return 0;
}

kiv::ITCPConn* CKivTree::MakeConnection() {
  return new kiv::CTCPClient(waiter_);
}

kiv::ITCPConn* CKivTree::AdoptConnection(int socket) {
  return new kiv::CTCPClient(waiter_, socket);
}

int32_t CKivTree::LookupRootNodes(std::vector<TreeAddress>& list) {
  GTConnector connector;
  return connector.GetRootNodes(list, std::to_string(m_treeID));
}

// Does nothing on a root or while a parent link stands, so a repeated Join is harmless. Failure
// reason 1 means that the root lookup failed; reason 2, in JoinAttemptFailed, that the candidates
// ran out.
void CKivTree::DoJoin() {
  if (parentLink_ || root_) return;
  joinStart_ = platform::TickCount();
  level_ = 1;
  PublishStatus();
  std::vector<TreeAddress> roots;
  if (LookupRootNodes(roots) <= 0) {
    Report(TREE_JOIN_FAILED, 1);
    return;
  }
  attemptsInFlight_ = 0;
  for (const TreeAddress& root : roots) {
    if (HasParent()) break;
    AddCandidate(root);
  }
  // One try per root, without regard to kAttemptWindow: eight roots start eight attempts. The loop
  // goes by the number of roots because a connect that fails at once changes the queue from
  // within; a try on an empty queue does nothing.
  for (size_t i = 0; i < roots.size(); ++i) TryNextCandidate();
}

// Taking from the front while refusals add their addresses at the back gives the breadth-first
// order: the roots come before the nodes they name.
void CKivTree::TryNextCandidate() {
  if (m_nodeQueue.empty()) return;
  const TreeAddress target = m_nodeQueue.front();
  m_nodeQueue.pop_front();
  // Counted before Start, because an attempt that fails at once calls JoinAttemptFailed, which
  // counts it down again, before Start returns.
  ++attemptsInFlight_;
  ChildNodeTcpHandler::Start(this, waiter_, m_treeID, uid_, target,
                             static_cast<uint16_t>(service_->GetPort()), MakeConnection());
}

void CKivTree::JoinAttemptFailed(ChildNodeTcpHandler* handler) {
  // DoJoin sets the count to zero even if attempts of an earlier join are still open; when those
  // end late the count could fall below zero, so it is put back. The join has failed only when no
  // attempt is in flight, no candidate is queued and no parent was found.
  if (--attemptsInFlight_ <= 0) {
    attemptsInFlight_ = 0;
    if (m_nodeQueue.empty() && !HasParent()) {
      TLOG("加入树失败，发消息给用户，ChildNodeTcpHandler %p \n", static_cast<void*>(handler));
      ClearParentAddress();
      Report(TREE_JOIN_FAILED, 2);
    }
  }
  // Both sides of the condition move, as each start raises attemptsInFlight_. From 0 in flight the
  // limit runs 5, 4, 3, 2 against i of 0, 1, 2, 3, so three attempts start; from 2 in flight, two
  // start and make it 4.
  for (int32_t i = 0; i < kAttemptWindow - attemptsInFlight_; ++i) {
    if (m_nodeQueue.empty()) break;
    TryNextCandidate();
  }
  TLOG("m_nodeQueue.size: %d \n", static_cast<int>(m_nodeQueue.size()));
}

// The first attempt to be accepted wins, and false makes a later one end itself. The waiting
// candidates are dropped, since JoinAttemptFailed would otherwise go on trying them.
bool CKivTree::AcceptParent(ChildNodeTcpHandler* handler, const TreeAddress& address) {
  if (parentLink_) return false;
  parentLink_ = handler;
  m_nodeQueue.clear();
  TLOG("加入%s:%d 成功，ChildNodeTcpHandler %p \n", address.AddressText().c_str(),
       address.HostPort(), static_cast<void*>(handler));
  // An attempt that succeeds is no longer in flight: the next join starts from zero anyway.
  Report(TREE_JOINED, reinterpret_cast<intptr_t>(new TreeAddress(address)));
  service_->RegisterTree(m_treeID, this);
  {
    std::lock_guard guard(lock_);
    parentAddress_ = address;
  }
  PublishStatus();
  return true;
}

// The end of the link clears parentLink_ in either case, but the user is told and a new join
// posted only if the stored address and port match. The children stay attached meanwhile. Join
// only posts a message, and DoJoin would turn back at once if parentLink_ were still set when it
// runs.
bool CKivTree::ParentLost(const TreeAddress& address) {
  if (!parentLink_) return false;
  TLOG("从 %s : %d 断开，CKivTree %p \n", address.AddressText().c_str(), address.HostPort(),
       static_cast<void*>(this));
  bool lost = false;
  {
    std::lock_guard guard(lock_);
    lost = parentAddress_.address == address.address && parentAddress_.port == address.port;
    if (lost) {
      TLOG("从 %s:%d 断开，重新加入树，CKivTree %p \n", address.AddressText().c_str(),
           address.HostPort(), static_cast<void*>(this));
      parentAddress_ = ZeroAddress();
    }
  }
  // The link that ended is going away whatever address it had.
  parentLink_ = nullptr;
  PublishStatus();
  if (lost) {
    Report(TREE_PARENT_LOST, 0);
    Join();
  }
  return true;
}

void CKivTree::SetLevel(int32_t level) {
  level_ = level;
  PublishStatus();
}

// Non-NAT children count themselves and what they report from below; NAT children count only
// themselves. Two non-NAT children reporting 3 non-NAT and 5 NAT, and 0 and 1, beside four NAT
// children give 2+3+0=5 non-NAT and 4+5+1=10 NAT. The node itself is not counted.
TreeCounts CKivTree::GetCounts() {
  TreeCounts counts;
  counts.nonnat = static_cast<int32_t>(nonNatChildren_.size());
  counts.nat = static_cast<int32_t>(natChildren_.size());
  for (const auto& [uid, record] : nonNatChildren_) {
    counts.nonnat += record.nonnat;
    counts.nat += record.nat;
  }
  counts.level = level_;
  return counts;
}

bool CKivTree::AddChild(const std::string& uid, const ChildRecord& record, bool nat) {
  auto& children = nat ? natChildren_ : nonNatChildren_;
  const size_t limit = nat ? kMaxNatChildren : kMaxNonNatChildren;
  if (children.size() >= limit) return false;
  auto known = children.find(uid);
  // Disconnect removes the entry through RemoveChild.
  if (known != children.end()) known->second.handler->Disconnect();
  children[uid] = record;
  PublishStatus();
  return true;
}

// Goes by the handler and not by the uid, so the end of an old link cannot remove the record of a
// newer one under the same uid.
void CKivTree::RemoveChild(ParentNodeTcpHandler* handler) {
  for (auto* children : {&nonNatChildren_, &natChildren_}) {
    for (auto it = children->begin(); it != children->end();) {
      it = it->second.handler == handler ? children->erase(it) : std::next(it);
    }
  }
  PublishStatus();
}

// Only non-NAT children have counts to pass on; a uid not found among them, such as a NAT child's,
// is ignored.
void CKivTree::UpdateChild(const std::string& uid, int32_t nat, int32_t nonnat, int32_t level) {
  auto it = nonNatChildren_.find(uid);
  if (it == nonNatChildren_.end()) return;
  it->second.nat = nat;
  it->second.nonnat = nonnat;
  it->second.level = level;
  PublishStatus();
}

std::vector<TreeAddress> CKivTree::ListNonNatChildren() {
  std::vector<TreeAddress> list;
  for (const auto& [uid, record] : nonNatChildren_) list.push_back(record.address);
  return list;
}

void CKivTree::SendToChildren(const uint8_t* package, int32_t len) {
  // A send can end a child's link, which erases it from its map: walk copies of the ids
  // and look each one up again.
  for (auto* children : {&nonNatChildren_, &natChildren_}) {
    std::vector<std::string> ids;
    for (const auto& [uid, record] : *children) ids.push_back(uid);
    for (const std::string& id : ids) {
      auto it = children->find(id);
      if (it == children->end()) continue;
      ParentNodeTcpHandler* handler = it->second.handler;
      TLOG("广播消息已转发给子节点 %p，CKivTree %p \n", static_cast<void*>(handler),
           static_cast<void*>(this));
      handler->SendPackage(package, len);
    }
  }
}

void CKivTree::DeliverBroadcast(const uint8_t* package, int32_t len) {
  DeliverToUser(package, len);
  SendToChildren(package, len);
}

// A directed message goes one step at most: to this node's user or to a NAT child linked here. It
// is not passed further down, and with no match it is logged and dropped.
void CKivTree::DeliverDirected(const std::string& desId, const uint8_t* package, int32_t len) {
  if (desId == uid_) {
    TLOG("收到消息，是给本节点的，通知用户，消息desID：%s ，CKivTree %p \n", desId.c_str(),
         static_cast<void*>(this));
    DeliverToUser(package, len);
    return;
  }
  auto it = natChildren_.find(desId);
  if (it != natChildren_.end()) {
    it->second.handler->SendPackage(package, len);
    TLOG("收到消息，已转发给子节点 %s ，CKivTree %p \n", desId.c_str(), static_cast<void*>(this));
    return;
  }
  TLOG("收到消息，无法转发，本节点没有子节点的id为 %s ，CKivTree %p \n", desId.c_str(),
       static_cast<void*>(this));
  TLOG("本节点的子节点列表：\n");
  int number = 1;
  for (const auto& [uid, record] : natChildren_) {
    TLOG("子节点%d 的id为 %s ，地址为 %s:%d ，CKivTree %p \n", number++, uid.c_str(),
         record.address.AddressText().c_str(), record.address.HostPort(), static_cast<void*>(this));
  }
}

void CKivTree::DeliverToUser(const uint8_t* package, int32_t len) {
  const int32_t d = ReadLe32(package + 12);
  // The payload is what remains after the fixed part and the destination id: with 40 bytes after
  // the fixed part and d at 8, it is 32 bytes long.
  const int32_t length = len - kMessageFixedSize - d;
  if (d < 0 || length < 0) return;  // the link handlers judged it already
  const char* payload = reinterpret_cast<const char*>(package) + kMessageFixedSize + d;
  auto* message = new TreeUserMessage;
  message->length = length;
  // One byte more, zero, so the user may read the payload as a C text.
  message->payload = new char[static_cast<size_t>(length) + 1];
  std::memcpy(message->payload, payload, static_cast<size_t>(length));
  message->payload[length] = '\0';
  TLOG("KivTree转发消息给用户：%s ，CKivTree %p \n", message->payload, static_cast<void*>(this));
  // A connect payload is left out of the statistics but still reaches the user. For others a
  // report goes out when the sample is a multiple of 100, or each time while debugging.
  if (!IsConnectPayload(payload, static_cast<size_t>(length))) {
    const TreeCounts counts = GetCounts();
    const std::string sendTime = PayloadSendTime(std::string(payload, static_cast<size_t>(length)));
    TreeAddress parent;
    {
      std::lock_guard guard(lock_);
      parent = parentAddress_;
    }
    const std::string parentIp = parent.AddressText();
    TLOG(
        "KivTree收到广播消息，发送时间：%s ，父节点(%s:%d)，NAT个数:%d 非NAT个数:%d "
        "level:%d，CKivTree "
        "%p \n",
        sendTime.c_str(), parentIp.c_str(), parent.HostPort(), counts.nat, counts.nonnat,
        counts.level, static_cast<void*>(this));
    int32_t r = DrawSample();
    if (Debugging()) r = 0;
    if (r % 100 == 0) {
      TLOG("发送KivTree收到广播消息的Pingback \n");
      SendReport(MessageReport(uid_, UnixTime(), parentIp, counts.level, sendTime, m_treeID));
    }
  }
  Report(TREE_MESSAGE, reinterpret_cast<intptr_t>(message));
}

// A NAT child linked here gets the message over its existing link, and the requested destination
// address is not used. Otherwise a separate connection is made and its handler takes over the
// request.
void CKivTree::ResolveSend(std::unique_ptr<SendRequest> request) {
  auto it = natChildren_.find(request->desId);
  if (it != natChildren_.end()) {
    const auto package = MessagePackage(request->treeId, request->desId, request->message);
    TLOG("收到消息，已转发给子节点:%s \n", it->first.c_str());
    it->second.handler->SendPackage(package.data(), static_cast<int32_t>(package.size()));
    return;
  }
  SendMessageTcpHandler::Start(this, waiter_, std::move(request), m_treeID, MakeConnection());
}

void CKivTree::DoLeave() {
  if (!parentLink_) return;
  ChildNodeTcpHandler* link = parentLink_;
  // Cleared before the close, so that an end of the link noticed during Close is not taken for a
  // lost parent, which would post a new join.
  parentLink_ = nullptr;
  link->Connection()->Close();
  link->Release();
  for (auto* children : {&nonNatChildren_, &natChildren_}) {
    // Disconnect takes the child's record out of the map through RemoveChild, so the handlers are
    // collected first instead of walking a map that changes.
    std::vector<ParentNodeTcpHandler*> handlers;
    for (const auto& [uid, record] : *children) handlers.push_back(record.handler);
    for (ParentNodeTcpHandler* handler : handlers) handler->Disconnect();
    children->clear();
  }
  ClearParentAddress();
  PublishStatus();
}

void CKivTree::ClearParentAddress() {
  std::lock_guard guard(lock_);
  parentAddress_ = ZeroAddress();
}

void CKivTree::Report(uintptr_t code, intptr_t argument) {
  const auto spent = static_cast<int32_t>(platform::TicksSince(joinStart_));
  if (code == TREE_JOIN_FAILED) {
    const auto reason = static_cast<int32_t>(argument);
    TLOG("发送KivTree Join失败的Pingback，失败原因：%d ，花费时间： %d ，CKivTree %p \n", reason,
         spent, static_cast<void*>(this));
    SendReport(JoinFailReport(uid_, UnixTime(), reason, spent, m_treeID));
    // The user is told of the failure without its reason, which goes only into the report.
    PostUser(TREE_JOIN_FAILED, 0);
    return;
  }
  if (code == TREE_JOINED) {
    // The address is read and reported before PostUser, since after that the user thread may
    // already have freed it.
    const auto* parent = reinterpret_cast<const TreeAddress*>(argument);
    const std::string parentIp = parent->AddressText();
    TLOG("发送KivTree Join成功的Pingback，父节点：%s:%d，花费时间：%d，CKivTree %p \n",
         parentIp.c_str(), parent->HostPort(), spent, static_cast<void*>(this));
    SendReport(JoinSuccReport(uid_, UnixTime(), parentIp, spent, m_treeID));
  }
  PostUser(code, argument);
}

void CKivTree::PostUser(uintptr_t code, intptr_t argument) {
  // Once posted, the address or message belongs to the user thread.
  if (platform::PostThreadMessage(userThread_, userMessage_, code, argument)) return;
  // Nobody takes it: what it carries is ours to free.
  if (code == TREE_JOINED) FreeAddress(reinterpret_cast<TreeAddress*>(argument));
  if (code == TREE_MESSAGE) FreeMessage(reinterpret_cast<TreeUserMessage*>(argument));
}

void CKivTree::SendReport(const std::string& report) {
  SendPingBack(report);
}

int32_t CKivTree::DrawSample() {
  return TreeRandom();
}

bool CKivTree::Debugging() {
  return IsDebugging();
}

// Copies the node thread's state under the lock, so that other threads never touch the live maps.
// It takes lock_ itself and std::mutex is not recursive, so callers must have let go of it;
// AcceptParent and ParentLost close their guarded blocks first. A change to the level, the parent
// or a child map shows in GetStatus only after this call.
void CKivTree::PublishStatus() {
  std::lock_guard guard(lock_);
  status_.parent = parentAddress_;
  status_.level = level_;
  status_.nonNatChildren.assign(nonNatChildren_.begin(), nonNatChildren_.end());
  status_.natChildren.assign(natChildren_.begin(), natChildren_.end());
}

CKivTree::Status CKivTree::GetStatus() {
  std::lock_guard guard(lock_);
  return status_;
}

}  // namespace strumio
