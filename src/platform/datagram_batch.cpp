/*
 * Gives access to the datagrams of a filled ReceiveBatch and prepares single messages for sending.
 * All datagrams share one buffer cut into equal slots, and index i selects the slot, source and
 * message record that belong together.
 */
#include "platform/datagram_batch.h"

// What both systems share; the calls that fill and send a batch are in
// datagram_batch_linux.cpp and datagram_batch_win32.cpp.

#ifdef _WIN32
#include <mswsock.h>  // MSG_TRUNC
#endif

namespace strumio::platform {

ReceiveBatch::ReceiveBatch(size_t count, size_t size)
    : size_(size), bytes_(count * size), sources_(count), vectors_(count), messages_(count) {}

std::span<const uint8_t> ReceiveBatch::Bytes(size_t i) const {
  // With size_ 1500, datagram 2 starts at byte 3000.
  return {bytes_.data() + i * size_, messages_[i].msg_len};
}

bool ReceiveBatch::Truncated(size_t i) const {
  return (messages_[i].msg_hdr.msg_flags & MSG_TRUNC) != 0;
}

bool ReceiveBatch::Source(size_t i, sockaddr_in& out) const {
  if (messages_[i].msg_hdr.msg_namelen != sizeof(sockaddr_in) || sources_[i].sin_family != AF_INET)
    return false;
  out = sources_[i];
  return true;
}

void PrepareMessage(mmsghdr& message, iovec& vector, const void* bytes, size_t length,
                    sockaddr_in& address) {
  // iovec has no const form; sending only reads the bytes, so the cast is harmless there.
  vector = iovec{const_cast<void*>(bytes), length};
  message = mmsghdr{};
  message.msg_hdr.msg_name = &address;
  message.msg_hdr.msg_namelen = sizeof address;
  message.msg_hdr.msg_iov = &vector;
  message.msg_hdr.msg_iovlen = 1;
}

}  // namespace strumio::platform
