#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "platform/net.h"

#ifdef _WIN32
// Winsock has no batch calls: the records callers fill for them keep their Linux shape so
// the same code prepares a batch on both, and the batch is sent one datagram a call.
struct iovec {
  void* iov_base;
  size_t iov_len;
};
struct msghdr {
  void* msg_name;
  int msg_namelen;
  iovec* msg_iov;
  size_t msg_iovlen;
  void* msg_control;
  size_t msg_controllen;
  int msg_flags;
};
struct mmsghdr {
  msghdr msg_hdr;
  unsigned msg_len;
};
#endif

namespace strumio::platform {

// The flag asking one send not to wait; on Windows the socket's own mode decides.
#ifdef _WIN32
inline constexpr int kSendNoWait = 0;
#else
inline constexpr int kSendNoWait = MSG_DONTWAIT;
#endif

// The datagrams waiting on a UDP socket, read many per system call: a busy socket costs
// one call per batch instead of one per datagram.
class ReceiveBatch {
 public:
  // Room for count datagrams of up to size bytes each.
  ReceiveBatch(size_t count, size_t size);

  // Reads what waits, up to the batch, without blocking: how many were read, or -1 with
  // LastSocketError() kWouldBlock when none waits (errno EAGAIN on Linux). On Windows the
  // socket is left non-blocking.
  int Receive(int socket);

  // Datagram i of the last Receive: its bytes (cut at the room it had), whether it was
  // longer than that, and its source when that is an IPv4 address.
  std::span<const uint8_t> Bytes(size_t i) const;
  bool Truncated(size_t i) const;
  bool Source(size_t i, sockaddr_in& out) const;

 private:
  size_t size_;
#ifdef _WIN32
  int nonBlocking_ = -1;  // the socket last made non-blocking
#endif
  std::vector<uint8_t> bytes_;
  std::vector<sockaddr_in> sources_;
  std::vector<iovec> vectors_;
  std::vector<mmsghdr> messages_;
};

// One datagram of a sendmmsg batch: length bytes at bytes to address, all three kept by
// the caller until the batch is sent.
void PrepareMessage(mmsghdr& message, iovec& vector, const void* bytes, size_t length,
                    sockaddr_in& address);
// Sends messages[0, count) from socket in as few calls as it takes. A datagram the system
// refuses is skipped, as a failed sendto is for that datagram alone.
void SendMessages(int socket, mmsghdr* messages, size_t count, int flags);

}  // namespace strumio::platform
