#pragma once

#include <cstdint>
#include <string>

#include "framework/ievent_waiter.h"
#include "framework/itcp_conn.h"
#include "framework/itcp_conn_handler.h"
#include "framework/itimer_handler.h"
#include "framework/kiv_class.h"
#include "tree/deferred_release.h"
#include "tree/tree_package.h"

namespace strumio {

class ITreeLinkNode;

// The joining end of a tree link: connects to a candidate parent, asks to join and, once
// accepted, is the node's parent link (keep-alives up, packages down).
class ChildNodeTcpHandler : public kiv::CKivClass<kiv::ITCPConnHandler>,
                            public kiv::CKivClass<kiv::ITimerHandler>,
                            public DeferredRelease {
 public:
  static constexpr uint32_t kKeepAliveMs = 10000;
  static constexpr int32_t kMaxLevel = 1023;
  // State reports are due every this many keep-alive ticks.
  static constexpr int32_t kReportTicks = 12;

  // Makes the handler on conn (owned from then on) and connects to target. The handler
  // may have ended already when this returns (a connect that fails at once).
  static void Start(ITreeLinkNode* node, kiv::IEventWaiter* waiter, int32_t treeId,
                    const std::string& uid, const TreeAddress& target, uint16_t servicePort,
                    kiv::ITCPConn* conn);

  void Release() override { ReleaseSelf(); }
  void OnConnect(kiv::ITCPConn* conn) override;
  void OnConnectFail(kiv::ITCPConn* conn) override;
  void OnRead(kiv::ITCPConn* conn) override;
  void OnSendComplete(kiv::ITCPConn*) override {}
  void OnTimer(kiv::TimerHandle timer) override;

  const TreeAddress& Target() const { return target_; }
  // The connection, for the node's leave (which closes and releases the link itself).
  kiv::ITCPConn* Connection() { return conn_; }

 private:
  ChildNodeTcpHandler(ITreeLinkNode* node, kiv::IEventWaiter* waiter, int32_t treeId,
                      const std::string& uid, const TreeAddress& target, uint16_t servicePort,
                      kiv::ITCPConn* conn);
  ~ChildNodeTcpHandler() override;

  void ReadResponseBody();
  void ReadLaterBody();
  // The only end of a join attempt or a parent link.
  void Finish();

  kiv::ITCPConn* conn_;
  int32_t treeId_;
  ITreeLinkNode* node_;
  kiv::IEventWaiter* waiter_;
  kiv::TimerHandle timer_ = nullptr;
  std::string uid_;
  bool joined_ = false;  // accepted by the parent: later packages come down the link
  PackageReceiver receiver_;
  TreeAddress target_;
  int32_t reportCounter_ = 0;
  uint16_t servicePort_;  // host order
  bool reporting_ = false;
  bool finished_ = false;
};

}  // namespace strumio
