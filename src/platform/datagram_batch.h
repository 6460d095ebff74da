#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace strumio::platform {

// The datagrams waiting on a UDP socket, read many per system call: a busy socket costs
// one call per batch instead of one per datagram.
class ReceiveBatch {
 public:
  // Room for count datagrams of up to size bytes each.
  ReceiveBatch(size_t count, size_t size);

  // Reads what waits, up to the batch, without blocking: how many were read, or -1 with
  // errno (EAGAIN when none waits).
  int Receive(int socket);

  // Datagram i of the last Receive: its bytes (cut at the room it had), whether it was
  // longer than that, and its source when that is an IPv4 address.
  std::span<const uint8_t> Bytes(size_t i) const;
  bool Truncated(size_t i) const;
  bool Source(size_t i, sockaddr_in& out) const;

 private:
  size_t size_;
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
