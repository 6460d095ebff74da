/*
 * Implements the socket calls of net.h on Winsock, converting between the int handles callers hold
 * and the system's SOCKET at each call. Sockets come from OpenSocket or AcceptSocket, which start
 * the library first, and are set up so that child processes do not inherit them. Where Winsock
 * behaves differently from Linux, as with accepted sockets, blocked calls, oversized datagrams and
 * time-out values, the functions here make up the difference. Error codes come from
 * WSAGetLastError and are sorted into the same classes as on Linux.
 */
#include "platform/net.h"

#include <windows.h>

#include <algorithm>
#include <mutex>

#include "platform/win32_text.h"

namespace strumio::platform {

void InitSockets() {
  static std::once_flag once;
  // Threads that arrive during the first call wait here until WSAStartup has finished, so none
  // goes on to use the library too early.
  std::call_once(once, [] {
    WSADATA data;
    ::WSAStartup(MAKEWORD(2, 2), &data);
  });
}

namespace {
SocketHandle FromSocket(SOCKET socket) {
  // Mapped by name, so the callers' check for a negative handle holds whatever the width of
  // SOCKET.
  return socket == INVALID_SOCKET ? kNoSocket : static_cast<SocketHandle>(socket);
}
// Passing through unsigned fills the upper half of a 64-bit SOCKET with zeros; a direct cast would
// copy the sign bit into it.
SOCKET ToSocket(SocketHandle socket) { return static_cast<SOCKET>(static_cast<unsigned>(socket)); }
}  // namespace

SocketHandle OpenSocket(int family, int type, int protocol, bool nonBlocking) {
  InitSockets();
  // The no-inherit flag acts at creation, so a child process started at that moment by another
  // thread does not get the handle.
  const SOCKET socket =
      ::WSASocketW(family, type, protocol, nullptr, 0, WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
  const SocketHandle handle = FromSocket(socket);
  if (handle >= 0 && nonBlocking) SetNonBlocking(handle, true);
  return handle;
}

SocketHandle AcceptSocket(SocketHandle listener, sockaddr* address, socklen_t* length) {
  InitSockets();
  const SocketHandle handle = FromSocket(::accept(ToSocket(listener), address, length));
  // An accepted socket inherits the listener's event selection and so its non-blocking mode.
  if (handle >= 0) {
    ::WSAEventSelect(ToSocket(handle), nullptr, 0);
    // Has to follow the WSAEventSelect call that clears the selection: while one is active,
    // Winsock refuses to make the socket blocking.
    SetNonBlocking(handle, false);
    ::SetHandleInformation(reinterpret_cast<HANDLE>(ToSocket(handle)), HANDLE_FLAG_INHERIT, 0);
  }
  return handle;
}

int CloseSocket(SocketHandle socket) { return ::closesocket(ToSocket(socket)); }

bool ConnectSocket(SocketHandle socket, const sockaddr* address, socklen_t length) {
  // Winsock reports a non-blocking connect that has started as WSAEWOULDBLOCK, not as
  // WSAEINPROGRESS.
  return ::connect(ToSocket(socket), address, length) == 0 ||
         ::WSAGetLastError() == WSAEWOULDBLOCK;
}

bool SetNonBlocking(SocketHandle socket, bool on) {
  u_long mode = on ? 1 : 0;
  return ::ioctlsocket(ToSocket(socket), FIONBIO, &mode) == 0;
}

int ShutdownSocket(SocketHandle socket, int how) { return ::shutdown(ToSocket(socket), how); }

int InterruptSocket(SocketHandle socket) {
  // The shutdown's result is what the caller gets, whatever the cancelling does. The null passed
  // to CancelIoEx selects the pending operations of every thread on this socket, not just one of
  // them.
  const int result = ::shutdown(ToSocket(socket), SD_BOTH);
  // A blocking call waits on an operation of the socket's own; cancelling it makes the
  // call fail at once.
  ::CancelIoEx(reinterpret_cast<HANDLE>(ToSocket(socket)), nullptr);
  return result;
}

// Asks the listener for its own address and port, connects to it once and closes that connection
// straight away. The blocked accept then returns with a real socket, which is why the accepting
// side has to drop it.
void WakeAccept(SocketHandle listener) {
  sockaddr_in address{};
  int length = sizeof address;
  if (::getsockname(ToSocket(listener), reinterpret_cast<sockaddr*>(&address), &length) != 0 ||
      address.sin_family != AF_INET)
    return;
  if (address.sin_addr.s_addr == htonl(INADDR_ANY)) address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const SOCKET wake = ::socket(AF_INET, SOCK_STREAM, 0);
  if (wake == INVALID_SOCKET) return;
  ::connect(wake, reinterpret_cast<const sockaddr*>(&address), sizeof address);
  ::closesocket(wake);
}

int LastSocketErrorCode() { return ::WSAGetLastError(); }

SocketError ClassifySocketError(int code) {
  switch (code) {
    case 0: return SocketError::kNone;
    case WSAEWOULDBLOCK: return SocketError::kWouldBlock;
    case WSAEINPROGRESS: return SocketError::kInProgress;
    case WSAEINTR: return SocketError::kInterrupted;
    case WSAECONNREFUSED: return SocketError::kConnectionRefused;
    case WSAECONNRESET:
    case WSAECONNABORTED:
    // Sending after the socket was shut down gives this code; it takes the place EPIPE has on
    // Linux.
    case WSAESHUTDOWN: return SocketError::kConnectionReset;
    case WSAETIMEDOUT: return SocketError::kTimedOut;
    case WSAEADDRINUSE: return SocketError::kAddressInUse;
    case WSAEMSGSIZE: return SocketError::kMessageTooLong;
    default: return SocketError::kOther;
  }
}

std::string SocketErrorText(int code) {
  // Goes by class and not by code, so codes that share a class share a text: WSAECONNABORTED also
  // reads "connection reset by peer". Code 0 and unclassified codes get the system's own text.
  switch (ClassifySocketError(code)) {
    case SocketError::kWouldBlock: return "resource temporarily unavailable";
    case SocketError::kInProgress: return "operation now in progress";
    case SocketError::kInterrupted: return "interrupted system call";
    case SocketError::kConnectionRefused: return "connection refused";
    case SocketError::kConnectionReset: return "connection reset by peer";
    case SocketError::kTimedOut: return "connection timed out";
    case SocketError::kAddressInUse: return "address already in use";
    case SocketError::kMessageTooLong: return "message too long";
    default: break;
  }
  return SystemErrorText(static_cast<DWORD>(code));
}

// Windows sends and receives at most an int per call; longer counts are cut, which
// callers treat as the short transfer a stream socket may give anyway.
namespace {
// The limit is the largest int: a count of 3000000000 becomes 2147483647, where a bare cast would
// turn negative.
int Clamp(size_t count) { return count > 0x7fffffff ? 0x7fffffff : static_cast<int>(count); }
}  // namespace

long SendBytes(SocketHandle socket, const void* bytes, size_t count) {
  return ::send(ToSocket(socket), static_cast<const char*>(bytes), Clamp(count), 0);
}

long RecvBytes(SocketHandle socket, void* bytes, size_t count) {
  return ::recv(ToSocket(socket), static_cast<char*>(bytes), Clamp(count), 0);
}

long PeekBytes(SocketHandle socket, void* bytes, size_t count) {
  return ::recv(ToSocket(socket), static_cast<char*>(bytes), Clamp(count), MSG_PEEK);
}

long SendDatagram(SocketHandle socket, const void* bytes, size_t count, const sockaddr* to,
                  socklen_t toLength) {
  return ::sendto(ToSocket(socket), static_cast<const char*>(bytes), Clamp(count), 0, to, toLength);
}

long RecvDatagram(SocketHandle socket, void* bytes, size_t count, sockaddr* from,
                  socklen_t* fromLength) {
  const int n = ::recvfrom(ToSocket(socket), static_cast<char*>(bytes), Clamp(count), 0, from,
                           fromLength);
  // A datagram larger than the buffer is cut as on Linux, not refused.
  if (n < 0 && ::WSAGetLastError() == WSAEMSGSIZE) return static_cast<long>(count);
  return n;
}

int SetSocketOption(SocketHandle socket, int level, int name, const void* value,
                    socklen_t size) {
  return ::setsockopt(ToSocket(socket), level, name, static_cast<const char*>(value), size);
}

int GetSocketOption(SocketHandle socket, int level, int name, void* value, socklen_t* size) {
  return ::getsockopt(ToSocket(socket), level, name, static_cast<char*>(value), size);
}

bool SetReceiveTimeout(SocketHandle socket, int milliseconds) {
  // Windows takes this option as a DWORD of milliseconds, not as a timeval, so 1500 is passed as
  // it is and 0 means no time-out.
  const DWORD value = static_cast<DWORD>(milliseconds);
  return SetSocketOption(socket, SOL_SOCKET, SO_RCVTIMEO, &value, sizeof value) == 0;
}

bool SetSendTimeout(SocketHandle socket, int milliseconds) {
  const DWORD value = static_cast<DWORD>(milliseconds);
  return SetSocketOption(socket, SOL_SOCKET, SO_SNDTIMEO, &value, sizeof value) == 0;
}

size_t UnreadBytes(SocketHandle socket) {
  u_long unread = 0;
  // A failed query also gives 0, so 0 does not prove that the socket is in order.
  if (::ioctlsocket(ToSocket(socket), FIONREAD, &unread) != 0) return 0;
  return unread;
}

bool WaitReadable(SocketHandle socket, std::chrono::milliseconds timeout) {
  InitSockets();
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // Rounding up keeps the last fraction of a millisecond from becoming a run of polls that do
    // not wait.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    WSAPOLLFD watched{ToSocket(socket), POLLRDNORM, 0};
    const int n = ::WSAPoll(&watched, 1, static_cast<INT>(std::max<long long>(left.count(), 0)));
    // Hang-ups and errors are reported without being asked for and count as readable too, since a
    // receive would then return at once.
    if (n > 0) return true;
    if (n == 0 && left.count() <= 0) return false;
    // A poll that comes back empty before the deadline is waited out again.
    if (n < 0 && ::WSAGetLastError() != WSAEINTR) return true;
  }
}

}  // namespace strumio::platform
