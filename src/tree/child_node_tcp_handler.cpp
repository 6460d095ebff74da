/*
 * Carries one attempt to join a parent, from the connect to the end of the link. Once connected it
 * sends a tunnel line and a join request, and the first package back must be a JoinResponse.
 * Acceptance turns the attempt into the node's parent link; a refusal hands the offered addresses
 * to the node as further candidates. On an accepted link OnRead passes messages to the node and
 * derives its level from the parent's, while OnTimer sends keep-alives and state reports. Failures
 * go through Finish, which tells the node whether a parent or a mere attempt was lost.
 */
#include "tree/child_node_tcp_handler.h"

#include "common/log_channels.h"
#include "platform/net.h"
#include "tree/tree_link_node.h"
#include "tree/tree_reports.h"

namespace strumio {

void ChildNodeTcpHandler::Start(ITreeLinkNode* node, kiv::IEventWaiter* waiter, int32_t treeId,
                                const std::string& uid, const TreeAddress& target,
                                uint16_t servicePort, kiv::ITCPConn* conn) {
  auto* handler = new ChildNodeTcpHandler(node, waiter, treeId, uid, target, servicePort, conn);
  // A connect that fails at once reaches OnConnectFail before Connect returns. This outer Scope
  // puts the deletion off until Start is left; without it the Scope in OnConnectFail would be the
  // outermost and delete the handler while Connect still runs on its connection.
  Scope scope(*handler);
  TLOG("开始连 %s : %d ,ChildNodeTcpHandler %p \n", target.AddressText().c_str(), target.HostPort(),
       static_cast<void*>(handler));
  handler->conn_->Connect(&handler->target_);
}

ChildNodeTcpHandler::ChildNodeTcpHandler(ITreeLinkNode* node, kiv::IEventWaiter* waiter,
                                         int32_t treeId, const std::string& uid,
                                         const TreeAddress& target, uint16_t servicePort,
                                         kiv::ITCPConn* conn)
    : conn_(conn),
      treeId_(treeId),
      node_(node),
      waiter_(waiter),
      uid_(uid),
      target_(target),
      servicePort_(servicePort) {
  conn_->SetHandler(this);
}

ChildNodeTcpHandler::~ChildNodeTcpHandler() {
  // Finish clears timer_, so it is still set here only when the node releases the link itself, as
  // its leave does. The connection loses its handler before its release, so it cannot call into a
  // destroyed object.
  if (timer_) waiter_->KillTimer(timer_);
  conn_->SetHandler(nullptr);
  conn_->Release();
}

void ChildNodeTcpHandler::OnConnect(kiv::ITCPConn* conn) {
  Scope scope(*this);
  const std::string line = TunnelLine(treeId_);
  conn->Send(line.data(), static_cast<int32_t>(line.size()));
  if (Ending()) return;
  TreeAddress declared;
  conn->GetLocalAddr(&declared);
  // The local port of this connection is of no use to others, so the declared address carries the
  // port on which the node accepts children, turned to network order.
  declared.port = htons(servicePort_);
  // The fixed part announces the uid's length, so the uid follows as bare bytes without a
  // terminator.
  const auto fixed = JoinRequestFixed(treeId_, declared, static_cast<int32_t>(uid_.size()));
  conn->Send(fixed.data(), static_cast<int32_t>(fixed.size()));
  if (Ending()) return;
  conn->Send(uid_.data(), static_cast<int32_t>(uid_.size()));
}

// OnRead comes here too when the stream ends, so this also closes a link that had been accepted.
void ChildNodeTcpHandler::OnConnectFail(kiv::ITCPConn*) {
  Scope scope(*this);
  TLOG("连不上 %s :%d ，ChildNodeTcpHandler %p \n", target_.AddressText().c_str(),
       target_.HostPort(), static_cast<void*>(this));
  Finish();
}

void ChildNodeTcpHandler::OnRead(kiv::ITCPConn* conn) {
  Scope scope(*this);
  // Finish closes the connection while callbacks may still be on the stack; a read that arrives
  // after it must not start on a new package.
  if (finished_) return;
  // The check runs on the header: until joined_ is set, a type other than JoinResponse refuses the
  // package, and so does a length that does not fit the type. kWaiting leaves the receiver as it
  // is, so the next OnRead carries on with the same package.
  const auto result = receiver_.ReadPackage(conn, [&](int32_t type, int32_t len) {
    if (!joined_ && type != kJoinResponse) {
      TLOG("不是JoinResponse！package type = %d , len = %d \n", type, len);
      for (int i = 0; i < kPackageHeaderSize; ++i)
        TLOG("header[ %d ]: %d \n", i, static_cast<int8_t>(receiver_.Data()[i]));
      return false;
    }
    if (!HeaderLengthFits(type, len)) {
      TLOG("KivTree: 包头长度错误，断开 %s : %d  type = %d , len = %d ，ChildNodeTcpHandler %p \n",
           target_.AddressText().c_str(), target_.HostPort(), type, len, static_cast<void*>(this));
      return false;
    }
    return true;
  });
  if (result == PackageReceiver::Result::kWaiting) return;
  if (result == PackageReceiver::Result::kEnded) return OnConnectFail(conn);
  if (result == PackageReceiver::Result::kRefused) return Finish();
  if (joined_) {
    ReadLaterBody();
  } else {
    ReadResponseBody();
  }
}

void ChildNodeTcpHandler::ReadResponseBody() {
  const int32_t len = receiver_.Length();
  const int32_t result = receiver_.FieldAt(8);
  const int32_t count = receiver_.FieldAt(12);
  // The count must match the bytes that follow the fixed part, which keeps the address loop below
  // inside the package. With 16-byte addresses, 32 bytes allow only a count of 2, and 40 bytes are
  // refused whatever the count, as 8 are left over.
  if (count < 0 || count != (len - kJoinResponseFixedSize) / kTreeAddressSize ||
      (len - kJoinResponseFixedSize) % kTreeAddressSize != 0) {
    TLOG("KivTree: JoinResponse包格式错误! len = %d , k = %d ，ChildNodeTcpHandler %p \n", len,
         count, static_cast<void*>(this));
    return Finish();
  }
  if (result == 1) {
    // The node takes one parent only. If another attempt was accepted first, this one ends through
    // Finish as a failed attempt, although the peer said yes.
    if (node_->AcceptParent(this, target_)) {
      timer_ = waiter_->SetTimer(this, kKeepAliveMs, kKeepAliveMs);
      receiver_.Reset();
      joined_ = true;
      return;
    }
    joined_ = false;
    receiver_.Reset();
    return Finish();
  }
  if (count > 0) {
    TreeAddress local;
    conn_->GetLocalAddr(&local);
    TLOG("加入 %s : %d 失败，ChildNodeTcpHandler %p \n", target_.AddressText().c_str(),
         target_.HostPort(), static_cast<void*>(this));
    for (int32_t i = 0; i < count; ++i) {
      const TreeAddress candidate =
          ReadTreeAddress(receiver_.Data() + kJoinResponseFixedSize + kTreeAddressSize * i);
      // Only the address is compared, not the port, so another node on this same local address is
      // passed over as well. The candidates must be queued before Finish, because
      // JoinAttemptFailed reports a failed join when it finds the queue empty and no attempt left.
      if (candidate.address != local.address && !node_->HasParent()) node_->AddCandidate(candidate);
    }
  } else {
    TLOG("加入 %s : %d 失败，也没返回任何新节点。ChildNodeTcpHandler %p \n",
         target_.AddressText().c_str(), target_.HostPort(), static_cast<void*>(this));
  }
  joined_ = false;
  receiver_.Reset();
  Finish();
}

void ChildNodeTcpHandler::ReadLaterBody() {
  const int32_t len = receiver_.Length();
  const int32_t type = receiver_.Type();
  const uint8_t* package = receiver_.Data();
  if (type == kMessage) {
    const int32_t d = receiver_.FieldAt(12);
    // d is the length of the destination id. With 30 bytes after the fixed part it may be 0 to 30,
    // and 30 leaves an empty payload.
    if (d < 0 || d > len - kMessageFixedSize) {
      TLOG("KivTree: Message包格式错误! len = %d , d = %d ，ChildNodeTcpHandler %p \n", len, d,
           static_cast<void*>(this));
      return Finish();
    }
    if (d != 0) {
      const std::string desId(reinterpret_cast<const char*>(package) + kMessageFixedSize,
                              static_cast<size_t>(d));
      node_->DeliverDirected(desId, package, len);
    } else {
      TLOG("收到广播消息\n");
      node_->DeliverBroadcast(package, len);
    }
  } else if (type == kKeepAlive) {
    // The parent's counts are only logged. Its level sets ours, one deeper: a parent at 3 puts
    // this node at 4, and -1 leaves the level unchanged.
    const int32_t nonnat = receiver_.FieldAt(8);
    const int32_t nat = receiver_.FieldAt(12);
    const int32_t level = receiver_.FieldAt(16);
    TLOG("收到来自父节点 %s : %d 的KeepAlive反馈信息 NAT个数: %d 非NAT个数:%d level:%d \n",
         target_.AddressText().c_str(), target_.HostPort(), nat, nonnat, level);
    // A parent at the deepest level would make ours overflow; it is dropped by the level
    // limit anyway.
    if (level != -1 && level < INT32_MAX) node_->SetLevel(level + 1);
  } else {
    TLOG("未知的pacakge类型\n");
  }
  if (Ending()) return;
  // The reset waits until the node is done, since package points into the receiver.
  receiver_.Reset();
  joined_ = true;
}

void ChildNodeTcpHandler::OnTimer(kiv::TimerHandle) {
  Scope scope(*this);
  if (finished_) return;
  const TreeCounts counts = node_->GetCounts();
  TLOG("向 %s :%d 发KeepAlive信息 NAT个数:%d 非NAT个数:%d level:%d ，ChildNodeTcpHandler %p \n",
       target_.AddressText().c_str(), target_.HostPort(), counts.nat, counts.nonnat, counts.level,
       static_cast<void*>(this));
  if (counts.level <= kMaxLevel) {
    const auto package = KeepAlivePackage(counts.nonnat, counts.nat, counts.level);
    if (conn_->Send(package.data(), static_cast<int32_t>(package.size())) < 0) return Finish();
    if (Ending()) return;
  }
  // The counter starts at 0, so a report is due on the first tick and then on the 13th and 25th,
  // 120 seconds apart.
  if (reportCounter_ > kReportTicks - 1) reportCounter_ = 0;
  if (reportCounter_ == 0) {
    TLOG(
        "发送KivTree统计的Pingback，父节点( %s :%d )，NAT个数:%d 非NAT个数:%d level:%d "
        "，ChildNodeTcpHandler %p \n",
        target_.AddressText().c_str(), target_.HostPort(), counts.nat, counts.nonnat, counts.level,
        static_cast<void*>(this));
    // An odd head reports each time it is due: 13001 gives 13. An even one, such as 12 from 12345,
    // reports only when the sample is a multiple of 100, which debugging forces by setting it to
    // 0.
    const int32_t head = treeId_ / 1000;
    int32_t r = node_->DrawSample();
    TLOG("m_treeID = %d , head = %d , randNumber = %d \n", treeId_, head, r);
    if (node_->Debugging()) r = 0;
    TLOG("randNumber = %d \n", r);
    if (head % 2 == 1 || r % 100 == 0) {
      const std::string report = StateReport(node_->Uid(), UnixTime(), target_.AddressText(),
                                             counts.nat, counts.nonnat, counts.level, treeId_);
      // If sending a report leads back into OnTimer, the inner call sends none.
      if (!reporting_) {
        reporting_ = true;
        node_->SendReport(report);
        reporting_ = false;
      }
    }
  }
  ++reportCounter_;
}

void ChildNodeTcpHandler::Finish() {
  if (finished_) return;
  // Set before Close, so a callback made from there finds the end already under way. The node is
  // told before Release because it compares this handler with its parent link.
  finished_ = true;
  TLOG("与 %s :%d ，的连接结束，ChildNodeTcpHandler %p \n", target_.AddressText().c_str(),
       target_.HostPort(), static_cast<void*>(this));
  if (timer_) {
    waiter_->KillTimer(timer_);
    timer_ = nullptr;
  }
  receiver_.Reset();
  conn_->Close();
  if (node_->IsParentLink(this)) {
    node_->ParentLost(target_);
  } else {
    node_->JoinAttemptFailed(this);
  }
  Release();
}

}  // namespace strumio
