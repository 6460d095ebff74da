#pragma once

// Socket calls that read the same on Linux and Windows. Sockets are ints on both: a
// 32-bit Windows SOCKET fits one and INVALID_SOCKET becomes -1, so callers keep the same
// members and the same "< 0 means none" checks.

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
// winsock2.h brings windows.h, whose A/W macros would rename the framework's own
// PostMessage and GetMessage members in every file that sees this header.
#undef GetMessage
#undef PostMessage
#undef PostThreadMessage
#undef SendMessage
#else
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#endif

#include <chrono>
#include <cstddef>
#include <string>

#include "platform/unique_handle.h"

namespace strumio::platform {

using SocketHandle = int;
inline constexpr SocketHandle kNoSocket = -1;

// What callers branch on; everything else is kOther with the system's code kept.
enum class SocketError {
  kNone,
  kWouldBlock,
  kInProgress,
  kInterrupted,
  kConnectionRefused,
  kConnectionReset,
  kTimedOut,
  kAddressInUse,
  kMessageTooLong,
  kOther,
};

#ifdef _WIN32
inline constexpr int kShutdownRead = SD_RECEIVE;
inline constexpr int kShutdownWrite = SD_SEND;
inline constexpr int kShutdownBoth = SD_BOTH;
#else
inline constexpr int kShutdownRead = SHUT_RD;
inline constexpr int kShutdownWrite = SHUT_WR;
inline constexpr int kShutdownBoth = SHUT_RDWR;
#endif

// Starts the socket library once per process (WSAStartup); nothing to do on Linux.
// Every function below calls it, so callers need not.
void InitSockets();

// A socket not inherited by child processes; non-blocking when asked.
SocketHandle OpenSocket(int family, int type, int protocol = 0, bool nonBlocking = false);
// Accepts one connection; the new socket is not inherited and is blocking.
SocketHandle AcceptSocket(SocketHandle listener, sockaddr* address = nullptr,
                          socklen_t* length = nullptr);
int CloseSocket(SocketHandle socket);
// connect(): true when connected or, on a non-blocking socket, when the connection is under
// way (EINPROGRESS on Linux, WSAEWOULDBLOCK on Windows).
bool ConnectSocket(SocketHandle socket, const sockaddr* address, socklen_t length);
bool SetNonBlocking(SocketHandle socket, bool on);
int ShutdownSocket(SocketHandle socket, int how);
// Ends the connection both ways and makes receives and sends blocked on it in other
// threads return. Linux's shutdown does that; Windows (and Wine) leave them waiting, so
// there the socket's pending operations are cancelled as well.
int InterruptSocket(SocketHandle socket);
// Makes an accept blocked on listener, on another thread, return; the listener takes no
// more connections after it. Linux shuts the listener down; Windows, where that wakes
// nobody, connects to it once, and the accepting side is to drop that connection.
void WakeAccept(SocketHandle listener);

// errno or WSAGetLastError() of the last failed call on this thread.
int LastSocketErrorCode();
SocketError ClassifySocketError(int code);
inline SocketError LastSocketError() { return ClassifySocketError(LastSocketErrorCode()); }
// "connection refused" and the like, lower case, for log lines.
std::string SocketErrorText(int code);

// Never raise SIGPIPE; return -1 with LastSocketErrorCode() set on failure.
long SendBytes(SocketHandle socket, const void* bytes, size_t count);
long RecvBytes(SocketHandle socket, void* bytes, size_t count);
// As RecvBytes, but the bytes stay queued for the next receive.
long PeekBytes(SocketHandle socket, void* bytes, size_t count);
long SendDatagram(SocketHandle socket, const void* bytes, size_t count, const sockaddr* to,
                  socklen_t toLength);
long RecvDatagram(SocketHandle socket, void* bytes, size_t count, sockaddr* from = nullptr,
                  socklen_t* fromLength = nullptr);

int SetSocketOption(SocketHandle socket, int level, int name, const void* value,
                    socklen_t size);
int GetSocketOption(SocketHandle socket, int level, int name, void* value, socklen_t* size);
// Both in milliseconds; 0 means wait forever.
bool SetReceiveTimeout(SocketHandle socket, int milliseconds);
bool SetSendTimeout(SocketHandle socket, int milliseconds);
// Bytes that one receive would return now (FIONREAD).
size_t UnreadBytes(SocketHandle socket);
// True once a receive on socket would not block (data, end of stream or an error), false
// when timeout passes first; never returns before timeout for any other reason.
bool WaitReadable(SocketHandle socket, std::chrono::milliseconds timeout);

// Owns one socket: closed in the destructor, move-only.
using Socket = UniqueHandle<CloseSocket>;

}  // namespace strumio::platform
