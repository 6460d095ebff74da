#pragma once

#include <cstdint>
#include <deque>
#include <vector>

#include "framework/ievent_handler.h"
#include "framework/itcp_conn.h"
#include "framework/kiv_class.h"
#include "platform/net.h"
#include "platform/socket_event.h"

namespace kiv {

class IEventWaiter;

// A non-blocking TCP connection on the event waiter of its owning thread. What the socket
// does not take at once waits in the send queue until the socket has room again.
class CTCPClient : public CKivClass<ITCPConn>, public CKivClass<IEventHandler> {
 public:
  enum State : int32_t { kNew = 0, kConnecting, kConnected, kReadSuspended, kClosed };

  // A new connection with a fresh socket. When none can be had, Connect fails as a refused
  // connect does: OnConnectFail, then -1.
  explicit CTCPClient(IEventWaiter* waiter);
  // An accepted connection: takes the connected socket.
  CTCPClient(IEventWaiter* waiter, int socket);
  ~CTCPClient() override;

  // Inside the connection's own dispatch (a callback from OnEvent or Send), the release
  // closes at once but frees only when that dispatch has returned; no callback follows.
  void Release() override;

  ITCPConnHandler* GetHandler() override { return handler_; }
  void SetHandler(ITCPConnHandler* handler) override { handler_ = handler; }
  int32_t GetLocalAddr(strumio::Ipv4SocketAddress* address) override;
  int32_t GetPeerAddr(strumio::Ipv4SocketAddress* address) override;
  int32_t Connect(const strumio::Ipv4SocketAddress* address) override;
  int32_t Close() override;
  int32_t Send(const void* bytes, int32_t count) override;
  int32_t SendData(const void* bytes, int32_t count) override { return Send(bytes, count); }
  int32_t Recv(void* buffer, int32_t size) override;
  int32_t RecvData(void* buffer, int32_t size) override { return Recv(buffer, size); }
  int32_t SuspendRead() override;
  int32_t ResumeRead() override;
  void SetSendLimit(int32_t limit) override;

  void OnEvent() override;

  State GetState() const { return state_; }
  uint32_t QueuedBytes() const { return queuedBytes_; }
  size_t QueuedBuffers() const { return queue_.size(); }
  uint32_t SelectedEvents() const { return event_.Mask(); }

 private:
  // Marks a dispatch of this connection on the stack; the outermost one carries out a
  // release made inside it.
  class Dispatch {
   public:
    explicit Dispatch(CTCPClient& client) : client_(client) { ++client_.dispatchDepth_; }
    ~Dispatch() {
      if (--client_.dispatchDepth_ == 0 && client_.released_) delete &client_;
    }
    Dispatch(const Dispatch&) = delete;
    Dispatch& operator=(const Dispatch&) = delete;

   private:
    CTCPClient& client_;
  };

  void Register();
  void Reselect();
  void Flush();

  strumio::platform::Socket socket_;
  strumio::platform::SocketEvent event_;
  State state_ = kNew;
  uint32_t queuedBytes_ = 0;
  std::deque<std::vector<uint8_t>> queue_;
  uint32_t sendLimit_ = 0;
  IEventWaiter* waiter_;
  ITCPConnHandler* handler_ = nullptr;
  bool registered_ = false;
  int dispatchDepth_ = 0;
  bool released_ = false;
};

}  // namespace kiv
