#pragma once

#include <cstdint>
#include <memory>

#include "framework/ievent_waiter.h"
#include "framework/itcp_conn.h"
#include "framework/itcp_conn_handler.h"
#include "framework/itimer_handler.h"
#include "framework/kiv_class.h"
#include "tree/deferred_release.h"
#include "tree/tree_events.h"

namespace strumio {

class ITreeLinkNode;

// The sending end of a one-shot message link: carries one directed Message to another
// node's tree service and ends when the receiver closes, or when the time limit passes.
class SendMessageTcpHandler : public kiv::CKivClass<kiv::ITCPConnHandler>,
                              public kiv::CKivClass<kiv::ITimerHandler>,
                              public DeferredRelease {
 public:
  // A receiver that neither closes nor answers would hold the link for the life of the
  // process; a link ends this long after it was made, whatever state it is in.
  static constexpr uint32_t kLinkLimitMs = 30000;

  // Makes the handler on conn (owned from then on), which takes over the request, and
  // connects to its destination. The handler may have ended when this returns.
  static void Start(ITreeLinkNode* node, kiv::IEventWaiter* waiter,
                    std::unique_ptr<SendRequest> request, int32_t treeId, kiv::ITCPConn* conn);

  void Release() override { ReleaseSelf(); }
  void OnConnect(kiv::ITCPConn* conn) override;
  void OnConnectFail(kiv::ITCPConn* conn) override;
  void OnRead(kiv::ITCPConn* conn) override;
  void OnSendComplete(kiv::ITCPConn* conn) override;
  void OnTimer(kiv::TimerHandle timer) override;

 private:
  SendMessageTcpHandler(ITreeLinkNode* node, kiv::IEventWaiter* waiter,
                        std::unique_ptr<SendRequest> request, int32_t treeId, kiv::ITCPConn* conn);
  ~SendMessageTcpHandler() override;
  void End();

  kiv::ITCPConn* conn_;
  std::unique_ptr<SendRequest> request_;
  ITreeLinkNode* node_;
  kiv::IEventWaiter* waiter_;
  kiv::TimerHandle timer_ = nullptr;
  int32_t treeId_;
  bool sent_ = false;
  bool connected_ = false;
  bool ended_ = false;
};

}  // namespace strumio
