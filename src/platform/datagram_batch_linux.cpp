/*
 * Fills and sends datagram batches with recvmmsg and sendmmsg, retrying calls that a signal
 * interrupted.
 */
#include "platform/datagram_batch.h"

#include <cerrno>

namespace strumio::platform {

int ReceiveBatch::Receive(int socket) {
  // The records are rebuilt each time because the last call overwrote their name lengths and
  // flags.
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

void SendMessages(int socket, mmsghdr* messages, size_t count, int flags) {
  size_t sent = 0;
  while (sent < count) {
    const int n = ::sendmmsg(socket, messages + sent, static_cast<unsigned>(count - sent), flags);
    if (n < 0 && errno == EINTR) continue;
    // If the fourth of 10 is refused, one call returns 3, the next fails, and sending resumes at
    // the fifth.
    sent += n > 0 ? static_cast<size_t>(n) : 1;
  }
}

}  // namespace strumio::platform
