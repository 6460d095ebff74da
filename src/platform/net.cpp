/*
 * Implements the socket calls of net.h on Linux, mostly as one system call each with the flags
 * that give the behaviour promised there. Failures stay in errno, which LastSocketErrorCode hands
 * out and ClassifySocketError turns into the shared error classes, so a caller must fetch the code
 * before another call overwrites it. Only WaitReadable loops, to hold its deadline.
 */
#include "platform/net.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>

namespace strumio::platform {

void InitSockets() {}

SocketHandle OpenSocket(int family, int type, int protocol, bool nonBlocking) {
  // Setting close-on-exec in the same call leaves no gap in which another thread's fork and exec
  // could inherit the socket.
  return ::socket(family, type | SOCK_CLOEXEC | (nonBlocking ? SOCK_NONBLOCK : 0), protocol);
}

SocketHandle AcceptSocket(SocketHandle listener, sockaddr* address, socklen_t* length) {
  // On Linux the accepted socket does not take over the listener's O_NONBLOCK, so leaving out
  // SOCK_NONBLOCK is enough to make it blocking.
  return ::accept4(listener, address, length, SOCK_CLOEXEC);
}

int CloseSocket(SocketHandle socket) { return ::close(socket); }

bool ConnectSocket(SocketHandle socket, const sockaddr* address, socklen_t length) {
  return ::connect(socket, address, length) == 0 || errno == EINPROGRESS;
}

bool SetNonBlocking(SocketHandle socket, bool on) {
  // Reads the flags first, so that changing O_NONBLOCK keeps the others as they were.
  const int flags = ::fcntl(socket, F_GETFL);
  if (flags < 0) return false;
  return ::fcntl(socket, F_SETFL, on ? flags | O_NONBLOCK : flags & ~O_NONBLOCK) == 0;
}

int ShutdownSocket(SocketHandle socket, int how) { return ::shutdown(socket, how); }

int InterruptSocket(SocketHandle socket) { return ::shutdown(socket, SHUT_RDWR); }

void WakeAccept(SocketHandle listener) { ::shutdown(listener, SHUT_RDWR); }

int LastSocketErrorCode() { return errno; }

SocketError ClassifySocketError(int code) {
  switch (code) {
    case 0: return SocketError::kNone;
    case EAGAIN: return SocketError::kWouldBlock;
#if EWOULDBLOCK != EAGAIN
    // Compiled only where the two numbers differ; equal ones would be a duplicate case label.
    case EWOULDBLOCK: return SocketError::kWouldBlock;
#endif
    case EINPROGRESS: return SocketError::kInProgress;
    case EINTR: return SocketError::kInterrupted;
    case ECONNREFUSED: return SocketError::kConnectionRefused;
    case ECONNRESET:
    case ECONNABORTED:
    case EPIPE: return SocketError::kConnectionReset;
    case ETIMEDOUT: return SocketError::kTimedOut;
    case EADDRINUSE: return SocketError::kAddressInUse;
    case EMSGSIZE: return SocketError::kMessageTooLong;
    default: return SocketError::kOther;
  }
}

std::string SocketErrorText(int code) {
  std::string text = std::strerror(code);
  // The cast to unsigned char is needed because tolower is undefined for negative values other
  // than EOF.
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return text;
}

long SendBytes(SocketHandle socket, const void* bytes, size_t count) {
  return ::send(socket, bytes, count, MSG_NOSIGNAL);
}

long RecvBytes(SocketHandle socket, void* bytes, size_t count) {
  return ::recv(socket, bytes, count, 0);
}

long PeekBytes(SocketHandle socket, void* bytes, size_t count) {
  return ::recv(socket, bytes, count, MSG_PEEK);
}

long SendDatagram(SocketHandle socket, const void* bytes, size_t count, const sockaddr* to,
                  socklen_t toLength) {
  // MSG_DONTWAIT makes a full send buffer fail with EAGAIN even on a blocking socket, so a
  // datagram never holds up its sender.
  return ::sendto(socket, bytes, count, MSG_DONTWAIT | MSG_NOSIGNAL, to, toLength);
}

long RecvDatagram(SocketHandle socket, void* bytes, size_t count, sockaddr* from,
                  socklen_t* fromLength) {
  return ::recvfrom(socket, bytes, count, 0, from, fromLength);
}

int SetSocketOption(SocketHandle socket, int level, int name, const void* value,
                    socklen_t size) {
  return ::setsockopt(socket, level, name, value, size);
}

int GetSocketOption(SocketHandle socket, int level, int name, void* value, socklen_t* size) {
  return ::getsockopt(socket, level, name, value, size);
}

namespace {
bool SetTimeout(SocketHandle socket, int option, int milliseconds) {
  // Splits into seconds and microseconds: 1500 ms becomes 1 s and 500000 us. Zero gives an
  // all-zero timeval, which the system reads as no time-out.
  timeval value{milliseconds / 1000, (milliseconds % 1000) * 1000};
  return ::setsockopt(socket, SOL_SOCKET, option, &value, sizeof value) == 0;
}
}  // namespace

bool SetReceiveTimeout(SocketHandle socket, int milliseconds) {
  return SetTimeout(socket, SO_RCVTIMEO, milliseconds);
}

bool SetSendTimeout(SocketHandle socket, int milliseconds) {
  return SetTimeout(socket, SO_SNDTIMEO, milliseconds);
}

size_t UnreadBytes(SocketHandle socket) {
  int unread = 0;
  if (::ioctl(socket, FIONREAD, &unread) != 0 || unread < 0) return 0;
  return static_cast<size_t>(unread);
}

bool WaitReadable(SocketHandle socket, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // Rounded up, so 0.4 ms left polls for 1 ms instead of spinning on zero-length polls until the
    // deadline.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    pollfd watched{socket, POLLIN, 0};
    const int n = ::poll(&watched, 1, static_cast<int>(std::max<long long>(left.count(), 0)));
    if (n > 0) return true;
    // Zero or less left still got one poll that does not wait, so a timeout of 0 works as a plain
    // check. With time left, an empty or interrupted poll goes round again.
    if (n == 0 && left.count() <= 0) return false;
    if (n < 0 && errno != EINTR) return true;  // the receive reports what went wrong
  }
}

}  // namespace strumio::platform
