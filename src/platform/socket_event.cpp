#include "platform/socket_event.h"

#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <cerrno>

namespace strumio::platform {

namespace {

// Once a socket has reported its end, poll() would keep reporting it ready (POLLHUP,
// end of file); waits then look at a descriptor that is never signalled instead.
int NeverSignalled() {
  static const int fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  return fd;
}

int PendingError(int socket) {
  int error = 0;
  socklen_t length = sizeof error;
  ::getsockopt(socket, SOL_SOCKET, SO_ERROR, &error, &length);
  return error;
}

}  // namespace

void SocketEvent::Select(int socket, uint32_t mask) {
  if (socket != socket_) {
    connectReported_ = false;
    closeReported_ = false;
    finished_ = false;
    endReported_ = false;
    connectError_ = closeError_ = -1;
  }
  // An end told through read or write is still owed as a close to whoever selects it.
  if ((mask & kNetClose) && !closeReported_) endReported_ = false;
  socket_ = socket;
  mask_ = mask;
  int type = 0;
  socklen_t length = sizeof type;
  datagram_ = socket >= 0 && ::getsockopt(socket, SOL_SOCKET, SO_TYPE, &type, &length) == 0 &&
              type == SOCK_DGRAM;
}

bool SocketEvent::Parked() const {
  return finished_ || endReported_ || mask_ == 0;
}

short SocketEvent::WaitEvents() const {
  // The stand-in descriptor is always writable: ask it only for what it never has.
  return Parked() ? POLLIN : SocketEvents();
}

short SocketEvent::SocketEvents() const {
  short events = 0;
  if (mask_ & (kNetRead | kNetAccept)) events |= POLLIN;
  if (mask_ & kNetClose) events |= POLLRDHUP;
  if ((mask_ & kNetWrite) || ((mask_ & kNetConnect) && !connectReported_)) events |= POLLOUT;
  return events;
}

NetworkEvents SocketEvent::Compute(bool consume) {
  NetworkEvents out;
  if (socket_ < 0 || finished_ || endReported_) return out;
  pollfd p{socket_, static_cast<short>(SocketEvents() | POLLIN), 0};
  if (::poll(&p, 1, 0) != 1) return out;
  const short r = p.revents;

  if ((mask_ & kNetConnect) && !connectReported_ && (r & (POLLOUT | POLLERR | POLLHUP))) {
    // SO_ERROR is cleared by reading it: keep it for the Enum that follows a wait.
    if (connectError_ < 0) connectError_ = PendingError(socket_);
    const int error = connectError_;
    out.events |= kNetConnect;
    out.connectError = error;
    if (consume) {
      connectReported_ = true;
      finished_ = error != 0;
    }
    if (error != 0) return out;
  }
  // A reset or hung-up socket stays writable for poll(), yet a send only fails.
  const bool ended = (r & (POLLERR | POLLHUP)) != 0;
  if ((mask_ & kNetWrite) && (r & POLLOUT) && !ended) out.events |= kNetWrite;
  if ((mask_ & kNetAccept) && (r & POLLIN)) out.events |= kNetAccept;

  int unread = 0;
  if (datagram_) {
    // A datagram socket has no end to tell apart from a read: what poll() says is enough,
    // and asking for the first datagram's size costs as much as a read on a busy socket.
    unread = (r & POLLIN) ? 1 : 0;
  } else if (mask_ & (kNetRead | kNetClose)) {
    ::ioctl(socket_, FIONREAD, &unread);
  }
  if (mask_ & (kNetRead | kNetClose)) {
    // An empty datagram is still one to read (and has no peer that could be gone); on a
    // stream, readable with nothing to read means the peer closed.
    if ((mask_ & kNetRead) && (r & POLLIN) && (unread > 0 || datagram_)) out.events |= kNetRead;
    const bool peerGone =
        !datagram_ && ((r & (POLLRDHUP | POLLHUP | POLLERR)) ||
                       ((r & POLLIN) && unread == 0 && !(mask_ & kNetAccept)));
    const bool drained = unread == 0 || !(mask_ & kNetRead);
    if ((mask_ & kNetClose) && peerGone && drained && !closeReported_) {
      if (closeError_ < 0) closeError_ = PendingError(socket_);
      out.events |= kNetClose;
      out.closeError = closeError_;
      if (consume) closeReported_ = finished_ = true;
    }
  }
  // Without the close selected, the end would wake every wait with nothing to tell: tell
  // it once through the selected read or write, whose calls then fail, and stay quiet.
  const uint32_t carriers = mask_ & (kNetRead | kNetWrite);
  if (!(mask_ & kNetClose) && ended && carriers && unread == 0) {
    if (closeError_ < 0) closeError_ = PendingError(socket_);
    out.events |= carriers;
    out.closeError = closeError_;
    if (consume) endReported_ = true;
  }
  return out;
}

NetworkEvents SocketEvent::Enum() {
  return Compute(true);
}

bool SocketEvent::TryAcquire() {
  return Compute(false).events != 0;
}

int SocketEvent::WaitFd() const {
  // Nothing selected means nothing to report, yet poll() flags an unconnected or reset
  // socket as hung up even with no events asked for, which would spin every wait.
  return Parked() ? NeverSignalled() : socket_;
}

}  // namespace strumio::platform
