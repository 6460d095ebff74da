#include "platform/datagram_batch.h"

#include <mswsock.h>

#include "platform/net.h"

namespace strumio::platform {

namespace {
SOCKET ToSocket(int socket) { return static_cast<SOCKET>(static_cast<unsigned>(socket)); }

// Whether a receive on socket would return at once; a blocking socket must not be asked
// for a datagram that is not there.
bool Waiting(SOCKET socket) {
  fd_set readable;
  FD_ZERO(&readable);
  FD_SET(socket, &readable);
  timeval now{0, 0};
  return ::select(0, &readable, nullptr, nullptr, &now) == 1;
}
}  // namespace

int ReceiveBatch::Receive(int socket) {
  const SOCKET s = ToSocket(socket);
  int n = 0;
  while (static_cast<size_t>(n) < messages_.size()) {
    mmsghdr& message = messages_[static_cast<size_t>(n)];
    message = mmsghdr{};
    if (!Waiting(s)) break;
    int fromLength = sizeof(sockaddr_in);
    char* room = reinterpret_cast<char*>(bytes_.data() + static_cast<size_t>(n) * size_);
    const int got = ::recvfrom(s, room, static_cast<int>(size_), 0,
                               reinterpret_cast<sockaddr*>(&sources_[static_cast<size_t>(n)]),
                               &fromLength);
    if (got < 0) {
      const int error = ::WSAGetLastError();
      // An earlier send's port-unreachable answer, reported here; no datagram is lost.
      if (error == WSAECONNRESET) continue;
      if (error != WSAEMSGSIZE) {
        if (n > 0) break;
        return -1;
      }
      message.msg_len = static_cast<unsigned>(size_);
      message.msg_hdr.msg_flags = MSG_TRUNC;
    } else {
      message.msg_len = static_cast<unsigned>(got);
    }
    message.msg_hdr.msg_namelen = fromLength;
    ++n;
  }
  if (n == 0) ::WSASetLastError(WSAEWOULDBLOCK);
  return n > 0 ? n : -1;
}

void SendMessages(int socket, mmsghdr* messages, size_t count, int) {
  InitSockets();
  for (size_t i = 0; i < count; ++i) {
    const msghdr& header = messages[i].msg_hdr;
    WSABUF pieces[8];
    const size_t used = header.msg_iovlen < 8 ? header.msg_iovlen : 8;
    for (size_t k = 0; k < used; ++k)
      pieces[k] = WSABUF{static_cast<ULONG>(header.msg_iov[k].iov_len),
                         static_cast<char*>(header.msg_iov[k].iov_base)};
    // A refused datagram (too long, no route) is that datagram's loss alone.
    DWORD sent = 0;
    const bool ok = ::WSASendTo(ToSocket(socket), pieces, static_cast<DWORD>(used), &sent, 0,
                                static_cast<const sockaddr*>(header.msg_name),
                                header.msg_namelen, nullptr, nullptr) == 0;
    messages[i].msg_len = ok ? sent : 0;
  }
}

}  // namespace strumio::platform
