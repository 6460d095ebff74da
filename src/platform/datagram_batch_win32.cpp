#include "platform/datagram_batch.h"

#include <mswsock.h>

#include "platform/net.h"

namespace strumio::platform {

namespace {
SOCKET ToSocket(int socket) { return static_cast<SOCKET>(static_cast<unsigned>(socket)); }
}  // namespace

// One recvfrom per datagram and one more that says none is left: asking select first
// would double the calls, and each is a round trip to the server under Wine. The socket
// is made non-blocking once; one that WSAEventSelect watches is already, and refuses the
// request, which changes nothing.
int ReceiveBatch::Receive(int socket) {
  const SOCKET s = ToSocket(socket);
  if (socket != nonBlocking_) {
    u_long on = 1;
    ::ioctlsocket(s, FIONBIO, &on);
    nonBlocking_ = socket;
  }
  int n = 0;
  while (static_cast<size_t>(n) < messages_.size()) {
    mmsghdr& message = messages_[static_cast<size_t>(n)];
    message = mmsghdr{};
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
