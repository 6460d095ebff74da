#pragma once

#include <cstdint>

#include "common/socket_address.h"
#include "framework/ikiv.h"

namespace kiv {

class ITCPConnHandler;

// A non-blocking TCP connection that never blocks its caller.
class ITCPConn : public IKiv {
 public:
  virtual ITCPConnHandler* GetHandler() = 0;
  virtual void SetHandler(ITCPConnHandler* handler) = 0;
  // 0 on success.
  virtual int32_t GetLocalAddr(strumio::Ipv4SocketAddress* address) = 0;
  virtual int32_t GetPeerAddr(strumio::Ipv4SocketAddress* address) = 0;
  // 0 when started (the outcome arrives as OnConnect or OnConnectFail), -1 on failure.
  virtual int32_t Connect(const strumio::Ipv4SocketAddress* address) = 0;
  virtual int32_t Close() = 0;
  // 0 queued, -1 refused by the send limit.
  virtual int32_t Send(const void* bytes, int32_t count) = 0;
  virtual int32_t SendData(const void* bytes, int32_t count) = 0;
  // Bytes read; 0 once the connection ended; -1 when nothing is there now.
  virtual int32_t Recv(void* buffer, int32_t size) = 0;
  virtual int32_t RecvData(void* buffer, int32_t size) = 0;
  virtual int32_t SuspendRead() = 0;
  virtual int32_t ResumeRead() = 0;
  // The most bytes that may wait in the send queue; 0 = no limit, negative is ignored.
  virtual void SetSendLimit(int32_t limit) = 0;
};

}  // namespace kiv
