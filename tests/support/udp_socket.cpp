#include "support/udp_socket.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <system_error>

#include "support/loopback.h"

namespace strumio::test {

UdpSocket::UdpSocket() {
  socket_.Reset(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!socket_) throw std::system_error(errno, std::generic_category(), "socket");
  sockaddr_in address = LoopbackAddress(0);
  socklen_t length = sizeof address;
  if (::bind(socket_.Get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::getsockname(socket_.Get(), reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    throw std::system_error(errno, std::generic_category(), "bind");
  }
  port_ = ntohs(address.sin_port);
}

bool UdpSocket::SendTo(uint16_t port, std::span<const uint8_t> bytes) const {
  const sockaddr_in to = LoopbackAddress(port);
  return ::sendto(socket_.Get(), bytes.data(), bytes.size(), 0,
                  reinterpret_cast<const sockaddr*>(&to),
                  sizeof to) == static_cast<ssize_t>(bytes.size());
}

std::optional<std::vector<uint8_t>> UdpSocket::Receive(std::chrono::milliseconds timeout) const {
  pollfd watched{socket_.Get(), POLLIN, 0};
  if (::poll(&watched, 1, static_cast<int>(timeout.count())) != 1) return std::nullopt;
  std::vector<uint8_t> bytes(65536);
  const ssize_t n = ::recv(socket_.Get(), bytes.data(), bytes.size(), 0);
  if (n < 0) return std::nullopt;
  bytes.resize(static_cast<size_t>(n));
  return bytes;
}

}  // namespace strumio::test
