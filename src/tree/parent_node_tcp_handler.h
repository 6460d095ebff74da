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

// The accepting end of a tree link: takes a connection that the tree service handed over,
// judges its first package (a JoinRequest or a one-shot Message), admits or refuses the
// child and then watches its keep-alives.
class ParentNodeTcpHandler : public kiv::CKivClass<kiv::ITCPConnHandler>,
                             public kiv::CKivClass<kiv::ITimerHandler>,
                             public DeferredRelease {
 public:
  static constexpr uint32_t kAliveCheckMs = 50000;
  static constexpr int32_t kMaxLevel = 1023;

  // Makes the handler on the connected conn (owned from then on) and reads what arrived
  // already. The handler may have ended when this returns.
  static void Adopt(kiv::IEventWaiter* waiter, ITreeLinkNode* node, int32_t treeId,
                    kiv::ITCPConn* conn);

  void Release() override { ReleaseSelf(); }
  void OnConnect(kiv::ITCPConn*) override {}
  void OnConnectFail(kiv::ITCPConn* conn) override;
  void OnRead(kiv::ITCPConn* conn) override;
  void OnSendComplete(kiv::ITCPConn* conn) override;
  void OnTimer(kiv::TimerHandle timer) override;

  // Sends a whole package to the child; false when the link ended doing so.
  bool SendPackage(const uint8_t* bytes, int32_t count);
  // The only end of a child link.
  void Disconnect();

 private:
  ParentNodeTcpHandler(kiv::IEventWaiter* waiter, ITreeLinkNode* node, int32_t treeId,
                       kiv::ITCPConn* conn);
  ~ParentNodeTcpHandler() override;

  void ReadFirstBody();
  void ReadJoinRequest();
  void ReadLaterBody();
  void SendKeepAlive();

  kiv::ITCPConn* conn_;
  int32_t treeId_;
  ITreeLinkNode* node_;
  kiv::IEventWaiter* waiter_;
  kiv::TimerHandle timer_ = nullptr;
  std::string childUid_;
  bool admitted_ = false;  // the child joined: later packages are keep-alives and messages
  PackageReceiver receiver_;
  bool alive_ = false;
  bool nat_ = true;
  TreeAddress peer_;
  bool disconnected_ = false;
};

}  // namespace strumio
