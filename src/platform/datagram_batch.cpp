#include "platform/datagram_batch.h"

#include <cerrno>

namespace strumio::platform {

ReceiveBatch::ReceiveBatch(size_t count, size_t size)
    : size_(size), bytes_(count * size), sources_(count), vectors_(count), messages_(count) {}

int ReceiveBatch::Receive(int socket) {
  for (size_t i = 0; i < messages_.size(); ++i) {
    vectors_[i] = iovec{bytes_.data() + i * size_, size_};
    messages_[i] = mmsghdr{};
    messages_[i].msg_hdr.msg_name = &sources_[i];
    messages_[i].msg_hdr.msg_namelen = sizeof(sockaddr_in);
    messages_[i].msg_hdr.msg_iov = &vectors_[i];
    messages_[i].msg_hdr.msg_iovlen = 1;
  }
  int n;
  do {
    n = ::recvmmsg(socket, messages_.data(), static_cast<unsigned>(messages_.size()), MSG_DONTWAIT,
                   nullptr);
  } while (n < 0 && errno == EINTR);
  return n;
}

std::span<const uint8_t> ReceiveBatch::Bytes(size_t i) const {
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
  vector = iovec{const_cast<void*>(bytes), length};
  message = mmsghdr{};
  message.msg_hdr.msg_name = &address;
  message.msg_hdr.msg_namelen = sizeof address;
  message.msg_hdr.msg_iov = &vector;
  message.msg_hdr.msg_iovlen = 1;
}

void SendMessages(int socket, mmsghdr* messages, size_t count, int flags) {
  size_t sent = 0;
  while (sent < count) {
    const int n = ::sendmmsg(socket, messages + sent, static_cast<unsigned>(count - sent), flags);
    if (n < 0 && errno == EINTR) continue;
    sent += n > 0 ? static_cast<size_t>(n) : 1;
  }
}

}  // namespace strumio::platform
