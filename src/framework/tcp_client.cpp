#include "framework/tcp_client.h"

#include <cstring>

#include "framework/ievent_waiter.h"
#include "framework/itcp_conn_handler.h"

namespace kiv {

namespace platform = strumio::platform;
using strumio::Ipv4SocketAddress;

namespace {

int32_t AddressOf(int socket, Ipv4SocketAddress* address, bool peer) {
  if (!address || socket < 0) return -1;
  sockaddr_in in{};
  socklen_t length = sizeof in;
  auto* raw = reinterpret_cast<sockaddr*>(&in);
  const int result =
      peer ? ::getpeername(socket, raw, &length) : ::getsockname(socket, raw, &length);
  if (result != 0) return result;
  *address = Ipv4SocketAddress::FromSockaddr(in);
  return 0;
}

}  // namespace

CTCPClient::CTCPClient(IEventWaiter* waiter)
    : socket_(platform::OpenSocket(AF_INET, SOCK_STREAM, 0, true)), waiter_(waiter) {
  Register();
}

CTCPClient::CTCPClient(IEventWaiter* waiter, int socket) : socket_(socket), waiter_(waiter) {
  if (socket_.Valid()) {
    platform::SetNonBlocking(socket_.Get(), true);
    state_ = kConnected;
  } else {
    state_ = kClosed;
  }
  Register();
}

void CTCPClient::Register() {
  // Without a socket there is nothing to wait for. A new connection stays new all the same,
  // so that its Connect fails through OnConnectFail like any other failed connect.
  if (!socket_.Valid()) return;
  event_.Select(socket_.Get(), 0);
  Reselect();
  // A full waiter leaves this connection without notifications; nothing else changes.
  registered_ = waiter_ && waiter_->AddEvent(&event_, this);
}

CTCPClient::~CTCPClient() {
  handler_ = nullptr;
  Close();
}

void CTCPClient::Release() {
  if (dispatchDepth_ == 0) {
    delete this;
    return;
  }
  handler_ = nullptr;
  Close();
  released_ = true;
}

// The one rule from which every selection follows: reading always comes with the end of
// the connection, writing only while bytes wait (the readiness is level-triggered). A new
// socket selects nothing, since an unconnected socket cannot send; a connecting one keeps
// its connect completion while bytes wait behind it.
void CTCPClient::Reselect() {
  if (!socket_.Valid()) return;
  const uint32_t write = queue_.empty() ? 0u : static_cast<uint32_t>(platform::kNetWrite);
  uint32_t mask = 0;
  switch (state_) {
    case kNew:
    case kClosed:
      break;
    case kConnecting:
      mask = platform::kNetConnect | write;
      break;
    case kConnected:
      mask = platform::kNetRead | platform::kNetClose | write;
      break;
    case kReadSuspended:
      mask = write;
      break;
  }
  event_.Select(socket_.Get(), mask);
}

int32_t CTCPClient::GetLocalAddr(Ipv4SocketAddress* address) {
  return AddressOf(socket_.Get(), address, false);
}

int32_t CTCPClient::GetPeerAddr(Ipv4SocketAddress* address) {
  return AddressOf(socket_.Get(), address, true);
}

int32_t CTCPClient::Connect(const Ipv4SocketAddress* address) {
  if (state_ != kNew || !address) return -1;
  Dispatch dispatch(*this);
  state_ = kConnecting;
  Reselect();
  const sockaddr_in in = address->ToSockaddr();
  if (socket_.Valid() &&
      platform::ConnectSocket(socket_.Get(), reinterpret_cast<const sockaddr*>(&in), sizeof in))
    return 0;
  Close();
  if (handler_) handler_->OnConnectFail(this);
  return -1;
}

int32_t CTCPClient::Close() {
  if (state_ == kClosed) return 0;
  state_ = kClosed;
  if (socket_.Valid()) event_.Select(socket_.Get(), 0);
  if (registered_ && waiter_) waiter_->RemoveEvent(this);
  registered_ = false;
  if (socket_.Valid()) platform::ShutdownSocket(socket_.Get(), platform::kShutdownWrite);
  socket_.Reset();
  return 0;
}

int32_t CTCPClient::Send(const void* bytes, int32_t count) {
  if (count < 0 || (count > 0 && !bytes)) return -1;
  Dispatch dispatch(*this);
  const uint64_t wanted = static_cast<uint64_t>(queuedBytes_) + static_cast<uint32_t>(count);
  const bool refused = sendLimit_ != 0 && wanted > sendLimit_;
  if (!refused) {
    const auto* begin = static_cast<const uint8_t*>(bytes);
    queue_.emplace_back(begin, begin + count);
    queuedBytes_ += static_cast<uint32_t>(count);
  }
  Flush();
  // Lets the handler find the end through Recv.
  if (state_ == kClosed && handler_) handler_->OnRead(this);
  return refused ? -1 : 0;
}

void CTCPClient::Flush() {
  while (!queue_.empty() && socket_.Valid()) {
    std::vector<uint8_t>& front = queue_.front();
    const long taken =
        front.empty() ? 0 : platform::SendBytes(socket_.Get(), front.data(), front.size());
    if (taken < 0 || (taken == 0 && !front.empty())) break;
    queuedBytes_ -= static_cast<uint32_t>(taken);
    if (static_cast<size_t>(taken) < front.size()) {
      // The bytes not taken become a buffer of their own at the front. Sending goes on
      // until the socket refuses: Windows reports room to write again only after that.
      front = std::vector<uint8_t>(front.begin() + taken, front.end());
      continue;
    }
    queue_.pop_front();
  }
  Reselect();
  if (queue_.empty() && handler_) handler_->OnSendComplete(this);
}

int32_t CTCPClient::Recv(void* buffer, int32_t size) {
  if (state_ == kClosed || !socket_.Valid()) return 0;
  if (!buffer || size <= 0) return -1;
  const long got = platform::RecvBytes(socket_.Get(), buffer, static_cast<size_t>(size));
  if (got > 0) return static_cast<int32_t>(got);
  if (got == 0) return 0;
  const platform::SocketError error = platform::LastSocketError();
  return error == platform::SocketError::kWouldBlock ||
                 error == platform::SocketError::kInterrupted
             ? -1
             : 0;
}

int32_t CTCPClient::SuspendRead() {
  if (state_ != kConnected) return -1;
  state_ = kReadSuspended;
  Reselect();
  return 0;
}

int32_t CTCPClient::ResumeRead() {
  if (state_ != kReadSuspended) return -1;
  state_ = kConnected;
  Reselect();
  return 0;
}

void CTCPClient::SetSendLimit(int32_t limit) {
  if (limit >= 0) sendLimit_ = static_cast<uint32_t>(limit);
}

void CTCPClient::OnEvent() {
  Dispatch dispatch(*this);
  if (!socket_.Valid()) {
    if (handler_) handler_->OnRead(this);
    return;
  }
  const platform::NetworkEvents events = event_.Enum();
  if ((events.events & platform::kNetWrite) && state_ != kClosed) Flush();
  if ((events.events & (platform::kNetRead | platform::kNetClose)) || state_ == kClosed) {
    if (handler_) handler_->OnRead(this);
  }
  if ((events.events & platform::kNetConnect) && state_ != kClosed) {
    if (events.connectError == 0) {
      state_ = kConnected;
      Reselect();
      if (handler_) handler_->OnConnect(this);
    } else {
      Close();
      if (handler_) handler_->OnConnectFail(this);
    }
  }
}

}  // namespace kiv
