/*
 * Runs the accepting end of a tree link as an object that owns itself and is driven by connection
 * and timer callbacks. Adopt creates it, then OnRead collects a package and passes it to
 * ReadFirstBody until the child is admitted and to ReadLaterBody afterwards. The keep-alive branch
 * and the timer share alive_, while disconnected_ makes Disconnect take effect once. Entry points
 * that may end the link open a Scope, and the package readers check Ending() after sends and
 * deliveries before they touch members again.
 */
#include "tree/parent_node_tcp_handler.h"

#include "common/log_channels.h"
#include "tree/tree_link_node.h"

namespace strumio {

void ParentNodeTcpHandler::Adopt(kiv::IEventWaiter* waiter, ITreeLinkNode* node, int32_t treeId,
                                 kiv::ITCPConn* conn) {
  // The pointer is not kept here: the handler lives until Disconnect releases it, so nothing may
  // use it after OnRead.
  auto* handler = new ParentNodeTcpHandler(waiter, node, treeId, conn);
  // Package bytes may have come before the connection watched for them.
  handler->OnRead(conn);
}

ParentNodeTcpHandler::ParentNodeTcpHandler(kiv::IEventWaiter* waiter, ITreeLinkNode* node,
                                           int32_t treeId, kiv::ITCPConn* conn)
    : conn_(conn), treeId_(treeId), node_(node), waiter_(waiter) {
  conn_->SetHandler(this);
  conn_->GetPeerAddr(&peer_);
  TLOG("收到来 %s 自的连接，ParentNodeTcpHandler %p \n", peer_.AddressText().c_str(),
       static_cast<void*>(this));
}

ParentNodeTcpHandler::~ParentNodeTcpHandler() {
  if (timer_) waiter_->KillTimer(timer_);
  // Detached before the release, so the connection cannot call back into a destroyed handler.
  conn_->SetHandler(nullptr);
  conn_->Release();
}

void ParentNodeTcpHandler::OnRead(kiv::ITCPConn* conn) {
  Scope scope(*this);
  if (disconnected_) return;
  const auto result = receiver_.ReadPackage(conn, [&](int32_t type, int32_t len) {
    // Before admission just the two opening types pass. Once admitted, other types get through and
    // ReadLaterBody decides about them.
    if (!admitted_ && type != kJoinRequest && type != kMessage) return false;
    if (!HeaderLengthFits(type, len)) {
      TLOG(
          "KivTree: 包头长度错误，断开子节点 %s : %d  type = %d , len = %d ，ParentNodeTcpHandler "
          "%p \n",
          peer_.AddressText().c_str(), peer_.HostPort(), type, len, static_cast<void*>(this));
      return false;
    }
    return true;
  });
  if (result == PackageReceiver::Result::kWaiting) return;
  // The peer closed while a package was being read, which takes the same path as a failure the
  // connection reports itself.
  if (result == PackageReceiver::Result::kEnded) return OnConnectFail(conn);
  if (result == PackageReceiver::Result::kRefused) return Disconnect();
  if (admitted_) {
    ReadLaterBody();
  } else {
    ReadFirstBody();
  }
}

// Handles the opening package. A Message here is a one-shot delivery, so the link is closed
// whether the message was delivered, malformed or a broadcast; only a JoinRequest can keep it
// open.
void ParentNodeTcpHandler::ReadFirstBody() {
  if (receiver_.Type() == kJoinRequest) return ReadJoinRequest();
  const int32_t len = receiver_.Length();
  const int32_t d = receiver_.FieldAt(12);
  // d is the length of the destination id, taken from the peer. It must fit in what follows the
  // fixed part, or the string below would read past the package; the subtraction cannot go
  // negative because HeaderLengthFits required the fixed part.
  if (d < 0 || d > len - kMessageFixedSize) {
    TLOG("KivTree: Message包格式错误! len = %d , d = %d ，ParentNodeTcpHandler %p \n", len, d,
         static_cast<void*>(this));
  } else if (d == 0) {
    TLOG("KivTree: 不该收到广播消息!\n");
  } else {
    const std::string desId(reinterpret_cast<const char*>(receiver_.Data()) + kMessageFixedSize,
                            static_cast<size_t>(d));
    node_->DeliverDirected(desId, receiver_.Data(), len);
    if (Ending()) return;
  }
  admitted_ = false;
  receiver_.Reset();
  Disconnect();
}

// Checks the request, asks the node to take the child, and answers with result 1, or with result 0
// and the addresses of other children. Only the accepted path leaves the link open.
void ParentNodeTcpHandler::ReadJoinRequest() {
  const int32_t len = receiver_.Length();
  // The uid must fill the rest of the package exactly: with a len of 40 and the fixed 32 bytes, n
  // has to be 8.
  const int32_t n = receiver_.FieldAt(28);
  // len is at least the fixed part here, so this cannot overflow as n + 32 could.
  if (n <= 0 || n != len - kJoinRequestFixedSize) {
    TLOG("KivTree: JoinRequest包格式错误!\n");
    return Disconnect();
  }
  childUid_.assign(reinterpret_cast<const char*>(receiver_.Data()) + kJoinRequestFixedSize,
                   static_cast<size_t>(n));
  ChildRecord record;
  record.address = ReadTreeAddress(receiver_.Data() + 12);
  record.handler = this;
  const std::string peerText = peer_.AddressText();
  const std::string declaredText = record.address.AddressText();
  // The child counts as non-NAT when the address it declares is the one its connection comes from.
  // Ports are not compared, and nat_ stays true on a mismatch.
  if (record.address.address == peer_.address) {
    nat_ = false;
    TLOG("非NAT节点 %s : %d ( %s : %d )申请加入本节点，ParentNodeTcpHandler %p \n",
         peerText.c_str(), peer_.HostPort(), declaredText.c_str(), record.address.HostPort(),
         static_cast<void*>(this));
  } else {
    TLOG("NAT节点 %s : %d ( %s : %d )申请加入本节点，ParentNodeTcpHandler %p \n", peerText.c_str(),
         peer_.HostPort(), declaredText.c_str(), record.address.HostPort(),
         static_cast<void*>(this));
  }
  if (node_->AddChild(childUid_, record, nat_)) {
    TLOG("%s : %d 加入本节点成功（%s ），ParentNodeTcpHandler %p \n", peerText.c_str(),
         peer_.HostPort(), childUid_.c_str(), static_cast<void*>(this));
    // alive_ starts true, so the first check passes without a keep-alive. A child that stays
    // silent after joining is cut at the second check, after 100 seconds.
    timer_ = waiter_->SetTimer(this, kAliveCheckMs, kAliveCheckMs);
    alive_ = true;
    const auto response = JoinResponseFixed(1, 0);
    conn_->Send(response.data(), static_cast<int32_t>(response.size()));
    if (Ending()) return;
    receiver_.Reset();
    admitted_ = true;
    return;
  }
  TLOG("%s : %d 加入本节点失败（%s），返回子节点列表，ParentNodeTcpHandler %p \n", peerText.c_str(),
       peer_.HostPort(), childUid_.c_str(), static_cast<void*>(this));
  const std::vector<TreeAddress> children = node_->ListNonNatChildren();
  const auto count = static_cast<int32_t>(children.size());
  // The length in this header already covers the addresses sent below, so both sends form one
  // package for the child.
  const auto response = JoinResponseFixed(0, count);
  conn_->Send(response.data(), static_cast<int32_t>(response.size()));
  if (Ending()) return;
  if (count > 0) {
    std::vector<uint8_t> addresses(static_cast<size_t>(count) * kTreeAddressSize);
    for (int32_t i = 0; i < count; ++i)
      WriteTreeAddress(addresses.data() + kTreeAddressSize * i, children[static_cast<size_t>(i)]);
    conn_->Send(addresses.data(), static_cast<int32_t>(addresses.size()));
    if (Ending()) return;
  }
  Disconnect();
}

// Handles packages of an admitted child. A broadcast or an unknown type is logged and dropped
// while the link stays up; a malformed Message ends it.
void ParentNodeTcpHandler::ReadLaterBody() {
  const int32_t len = receiver_.Length();
  const int32_t type = receiver_.Type();
  if (type == kMessage) {
    const int32_t d = receiver_.FieldAt(12);
    if (d < 0 || d > len - kMessageFixedSize) {
      TLOG("KivTree: Message包格式错误! len = %d , d = %d ，ParentNodeTcpHandler %p \n", len, d,
           static_cast<void*>(this));
      return Disconnect();
    }
    if (d == 0) {
      TLOG("KivTree: 不该收到广播消息!\n");
    } else {
      const std::string desId(reinterpret_cast<const char*>(receiver_.Data()) + kMessageFixedSize,
                              static_cast<size_t>(d));
      node_->DeliverDirected(desId, receiver_.Data(), len);
    }
  } else if (type == kKeepAlive) {
    alive_ = true;
    const int32_t nonnat = receiver_.FieldAt(8);
    const int32_t nat = receiver_.FieldAt(12);
    const int32_t level = receiver_.FieldAt(16);
    TLOG("收到子节点 %s : %d （%s）的KeepAlive信息: NAT个数:%d ,非NAT个数:%d ,level:%d \n",
         peer_.AddressText().c_str(), peer_.HostPort(), childUid_.c_str(), nat, nonnat, level);
    // Checked before the counts reach the node: level 1023 is accepted, 1024 ends the link.
    if (level > kMaxLevel) return Disconnect();
    // Counts of a child behind NAT are not passed on, though its keep-alive is still answered.
    if (!nat_) node_->UpdateChild(childUid_, nat, nonnat, level);
    SendKeepAlive();
  } else {
    TLOG("未知的pacakge类型\n");
  }
  // SendKeepAlive may have disconnected, and the receiver is made ready for the next package only
  // while the link lives.
  if (Ending() || disconnected_) return;
  receiver_.Reset();
  admitted_ = true;
}

void ParentNodeTcpHandler::SendKeepAlive() {
  const TreeCounts counts = node_->GetCounts();
  const auto package = KeepAlivePackage(counts.nonnat, counts.nat, counts.level);
  if (conn_->Send(package.data(), static_cast<int32_t>(package.size())) < 0) Disconnect();
}

bool ParentNodeTcpHandler::SendPackage(const uint8_t* bytes, int32_t count) {
  Scope scope(*this);
  if (disconnected_) return false;
  // The return below reads disconnected_ after a possible Disconnect, so it relies on the Scope
  // keeping the object until the method is left.
  if (conn_->Send(bytes, count) < 0) Disconnect();
  return !disconnected_;
}

void ParentNodeTcpHandler::OnConnectFail(kiv::ITCPConn*) {
  Scope scope(*this);
  TLOG("与子节点 %s:%d 的连接断开，ParentNodeTcpHandler %p \n", peer_.AddressText().c_str(),
       peer_.HostPort(), static_cast<void*>(this));
  Disconnect();
}

void ParentNodeTcpHandler::OnSendComplete(kiv::ITCPConn*) {
  TLOG("ParentNodeTcpHandler: 发送完成。\n");
}

// Each check clears alive_ and the next one expects a keep-alive to have set it again. A
// keep-alive at 51 seconds survives the check at 100 and, with nothing after it, the link ends at
// 150.
void ParentNodeTcpHandler::OnTimer(kiv::TimerHandle) {
  Scope scope(*this);
  if (disconnected_) return;
  if (!alive_) {
    TLOG("超时，未收到KeepAlive信息，断开子节点 %s:%d ，ParentNodeTcpHandler %p \n",
         peer_.AddressText().c_str(), peer_.HostPort(), static_cast<void*>(this));
    return Disconnect();
  }
  alive_ = false;
}

void ParentNodeTcpHandler::Disconnect() {
  Scope scope(*this);
  if (disconnected_) return;
  // Set before any call out, so a callback that leads back here returns at once and the release
  // happens a single time.
  disconnected_ = true;
  TLOG("断开与子节点%s:%d 的连接，ParentNodeTcpHandler %p \n", peer_.AddressText().c_str(),
       peer_.HostPort(), static_cast<void*>(this));
  if (timer_) {
    waiter_->KillTimer(timer_);
    timer_ = nullptr;
  }
  // Runs for links that were never admitted too. The node must drop its pointer to this handler
  // before the release below.
  node_->RemoveChild(this);
  receiver_.Reset();
  conn_->Close();
  Release();
}

}  // namespace strumio
