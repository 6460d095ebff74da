#include <winsock2.h>

#include "platform/socket_event.h"

namespace strumio::platform {

// Our event bits are the system's FD_ bits; the two are told apart only by name.
static_assert(kNetRead == FD_READ && kNetWrite == FD_WRITE && kNetAccept == FD_ACCEPT &&
              kNetConnect == FD_CONNECT && kNetClose == FD_CLOSE);

namespace {

// Winsock is started once for the process, before the first socket is selected.
void StartWinsock() {
  static const bool started = [] {
    WSADATA data;
    return ::WSAStartup(MAKEWORD(2, 2), &data) == 0;
  }();
  (void)started;
}

SOCKET Native(int socket) { return socket < 0 ? INVALID_SOCKET : static_cast<SOCKET>(socket); }

}  // namespace

SocketEvent::~SocketEvent() {
  if (socket_ >= 0 && event_) ::WSAEventSelect(Native(socket_), nullptr, 0);
  if (event_) ::WSACloseEvent(event_);
}

void SocketEvent::Select(int socket, uint32_t mask) {
  StartWinsock();
  if (!event_) event_ = ::WSACreateEvent();
  // A socket left behind stops reporting to this event.
  if (socket_ >= 0 && socket_ != socket) ::WSAEventSelect(Native(socket_), nullptr, 0);
  socket_ = socket;
  mask_ = mask;
  if (socket >= 0 && event_) ::WSAEventSelect(Native(socket), event_, static_cast<long>(mask));
}

NetworkEvents SocketEvent::Enum() {
  NetworkEvents out;
  if (socket_ < 0 || !event_) return out;
  WSANETWORKEVENTS events{};
  if (::WSAEnumNetworkEvents(Native(socket_), event_, &events) != 0) return out;
  out.events = static_cast<uint32_t>(events.lNetworkEvents) & mask_;
  if (out.events & kNetConnect) out.connectError = events.iErrorCode[FD_CONNECT_BIT];
  if (out.events & kNetClose) out.closeError = events.iErrorCode[FD_CLOSE_BIT];
  return out;
}

// The event is manual-reset: a wait that reports it resets it, so a caller that reads
// without Enum does not find it set again at once (and spin) once the socket is drained.
// The network events stay recorded for Enum, and a receive that leaves datagrams behind
// makes Winsock set the event again.
bool SocketEvent::TryAcquire() {
  if (!event_) return false;
  ::WSAResetEvent(event_);
  return true;
}

}  // namespace strumio::platform
