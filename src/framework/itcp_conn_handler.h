#pragma once

#include "framework/ikiv.h"

namespace kiv {

class ITCPConn;

// Callbacks of one connection, all on the thread that owns it.
class ITCPConnHandler : public IKiv {
 public:
  virtual void OnConnect(ITCPConn* conn) = 0;
  // The connect failed; the connection is closed already.
  virtual void OnConnectFail(ITCPConn* conn) = 0;
  // Data, the peer's end or our own close: call Recv until it returns -1 or 0.
  virtual void OnRead(ITCPConn* conn) = 0;
  // A flush found the send queue empty.
  virtual void OnSendComplete(ITCPConn* conn) = 0;
};

}  // namespace kiv
