/*
 * Delivers one directed message over a connection of its own and reports the outcome to the node.
 * Start arms the time limit and connects; OnConnect writes the tunnel line and the package, and
 * the link then waits for the receiver to close. A close, a failed connect or the timer leads to
 * End, which releases the handler once. request_ holds the message until it is sent or given up,
 * and sent_, connected_ and ended_ tell late callbacks what has already happened.
 */
#include "tree/send_message_tcp_handler.h"

#include "common/log_channels.h"
#include "tree/tree_link_node.h"
#include "tree/tree_package.h"

namespace strumio {

void SendMessageTcpHandler::Start(ITreeLinkNode* node, kiv::IEventWaiter* waiter,
                                  std::unique_ptr<SendRequest> request, int32_t treeId,
                                  kiv::ITCPConn* conn) {
  auto* handler = new SendMessageTcpHandler(node, waiter, std::move(request), treeId, conn);
  // Connect may fail at once and end the handler, so the Scope has to cover the whole call.
  Scope scope(*handler);
  handler->timer_ = waiter->SetTimer(handler, kLinkLimitMs, 0);
  // Copied out because OnConnectFail frees request_, which could happen while Connect still uses
  // the address.
  const TreeAddress destination = handler->request_->destination;
  conn->Connect(&destination);
}

SendMessageTcpHandler::SendMessageTcpHandler(ITreeLinkNode* node, kiv::IEventWaiter* waiter,
                                             std::unique_ptr<SendRequest> request, int32_t treeId,
                                             kiv::ITCPConn* conn)
    : conn_(conn), request_(std::move(request)), node_(node), waiter_(waiter), treeId_(treeId) {
  conn_->SetHandler(this);
}

SendMessageTcpHandler::~SendMessageTcpHandler() {
  if (timer_) waiter_->KillTimer(timer_);
  conn_->SetHandler(nullptr);
  conn_->Release();
}

void SendMessageTcpHandler::OnConnect(kiv::ITCPConn* conn) {
  Scope scope(*this);
  if (ended_ || !request_) return;
  connected_ = true;
  const std::string line = TunnelLine(treeId_);
  conn->Send(line.data(), static_cast<int32_t>(line.size()));
  if (Ending()) return;
  // The length in the fixed part counts the id and the payload as well, so this and the next two
  // sends make up one package.
  const auto fixed = MessageFixed(request_->treeId, static_cast<int32_t>(request_->desId.size()),
                                  static_cast<int32_t>(request_->message.size()));
  conn->Send(fixed.data(), static_cast<int32_t>(fixed.size()));
  if (Ending()) return;
  conn->Send(request_->desId.data(), static_cast<int32_t>(request_->desId.size()));
  if (Ending()) return;
  conn->Send(request_->message.data(), static_cast<int32_t>(request_->message.size()));
  if (Ending()) return;
  request_.reset();
  // Set after the last send, so completions that arrive between the earlier sends do not report
  // the message as done.
  sent_ = true;
}

void SendMessageTcpHandler::OnConnectFail(kiv::ITCPConn*) {
  Scope scope(*this);
  if (ended_) return;
  TLOG("SendMessageTcpHandler %p  连接失败\n", static_cast<void*>(this));
  node_->Report(TREE_SEND_FAILED, 0);
  request_.reset();
  End();
}

void SendMessageTcpHandler::OnRead(kiv::ITCPConn* conn) {
  Scope scope(*this);
  if (ended_) return;
  uint8_t byte;
  // Reads only to notice the close, which shows as 0. A byte that does arrive is dropped, and a
  // negative result leaves the link waiting.
  if (conn->Recv(&byte, 1) == 0) {
    conn->Close();
    End();
  }
}

void SendMessageTcpHandler::OnSendComplete(kiv::ITCPConn*) {
  if (!sent_ || ended_) return;
  TLOG("SendMessageTcpHandler: 发送message完成。\n");
  node_->Report(TREE_SEND_DONE, 0);
}

void SendMessageTcpHandler::OnTimer(kiv::TimerHandle) {
  Scope scope(*this);
  if (ended_) return;
  TLOG("SendMessageTcpHandler %p 超时，关闭连接\n", static_cast<void*>(this));
  conn_->Close();
  // Never connected: the message did not leave, as with a refused connect.
  if (!connected_) {
    node_->Report(TREE_SEND_FAILED, 0);
    request_.reset();
  }
  End();
}

void SendMessageTcpHandler::End() {
  if (ended_) return;
  // Set first so that a second call does nothing. The timer handle is cleared below so the
  // destructor does not kill it again.
  ended_ = true;
  if (timer_) {
    waiter_->KillTimer(timer_);
    timer_ = nullptr;
  }
  Release();
}

}  // namespace strumio
