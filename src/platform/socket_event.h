#pragma once

#include <cstdint>

#include "platform/waitable.h"

namespace strumio::platform {

// Network events a socket can be selected for.
enum NetworkEvent : uint32_t {
  kNetRead = 1u << 0,
  kNetWrite = 1u << 1,
  kNetAccept = 1u << 3,
  kNetConnect = 1u << 4,
  kNetClose = 1u << 5,
};

struct NetworkEvents {
  uint32_t events = 0;   // NetworkEvent bits that occurred
  // errno (Windows: the WSA error code) of a failed connect, with kNetConnect
  int connectError = 0;
  // errno (Windows: the WSA error code) of a reset connection, with kNetClose (or what
  // stands in)
  int closeError = 0;
};

// Readiness of one socket (not owned) for the selected network events, as a waitable.
// poll() is level-triggered: select kNetWrite only while bytes wait to be sent, or a
// writable socket keeps the wait returning. kNetConnect is reported once, when a
// non-blocking connect completes or fails. kNetClose is reported once the peer closed and
// no unread bytes are left (or at once when kNetRead is not selected), or on a reset.
// Without kNetClose selected, a reset or hang-up is reported once through the selected
// kNetRead / kNetWrite instead (with closeError), and a later selection of kNetClose
// still reports the close. After that, and with nothing selected, the event is never
// signalled.
//
// On Windows this is the system's own WSAEventSelect, whose rules these follow: the write
// event fires when the socket becomes writable and again only after a send would have
// blocked; a selected socket is non-blocking. A wait that reports the event resets it
// (Enum still tells what happened), and Winsock sets it again while unread datagrams or
// bytes are left.
class SocketEvent : public Waitable {
 public:
  SocketEvent() = default;
  SocketEvent(int socket, uint32_t mask) { Select(socket, mask); }
#ifdef _WIN32
  ~SocketEvent() override;
  SocketEvent(const SocketEvent&) = delete;
  SocketEvent& operator=(const SocketEvent&) = delete;
#endif

  void Select(int socket, uint32_t mask);
  uint32_t Mask() const { return mask_; }
  int Socket() const { return socket_; }

  // The events that hold now; marks a reported connect as done.
  NetworkEvents Enum();

#ifdef _WIN32
  void* WaitHandle() const override { return event_; }
  bool TryAcquire() override;

 private:
  void* event_ = nullptr;  // the WSAEVENT, made at the first selection
  int socket_ = -1;
  uint32_t mask_ = 0;
#else
  int WaitFd() const override;
  short WaitEvents() const override;
  bool TryAcquire() override;

 private:
  NetworkEvents Compute(bool consume);
  // Waits then look at a descriptor that is never signalled.
  bool Parked() const;
  short SocketEvents() const;
  int socket_ = -1;
  uint32_t mask_ = 0;
  bool connectReported_ = false;
  bool closeReported_ = false;
  bool finished_ = false;
  bool endReported_ = false;  // the end went out through read or write
  bool datagram_ = false;  // a UDP socket: readable means a datagram waits, even an empty one
  int connectError_ = -1;     // -1: not read yet
  int closeError_ = -1;       // connect failed or close reported
#endif
};

}  // namespace strumio::platform
