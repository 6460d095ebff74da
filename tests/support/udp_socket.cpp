/*
 * Exchanges datagrams over loopback with a socket that is bound for its whole life. The
 * constructor binds it and notes the port the system chose; SendTo and Receive then work on that
 * socket and report failure by their return value, not by throwing.
 */
#include "support/udp_socket.h"

#include <system_error>

#include "support/loopback.h"

namespace strumio::test {

UdpSocket::UdpSocket() {
  socket_.Reset(platform::OpenSocket(AF_INET, SOCK_DGRAM));
  if (!socket_) throw std::system_error(platform::LastSocketErrorCode(), std::system_category(), "socket");
  sockaddr_in address = LoopbackAddress(0);
  socklen_t length = sizeof address;
  // Binding to port 0 picks a free port, and getsockname writes it back into address.
  if (::bind(socket_.Get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::getsockname(socket_.Get(), reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    throw std::system_error(platform::LastSocketErrorCode(), std::system_category(), "bind");
  }
  port_ = ntohs(address.sin_port);
}

bool UdpSocket::SendTo(uint16_t port, std::span<const uint8_t> bytes) const {
  const sockaddr_in to = LoopbackAddress(port);
  return platform::SendDatagram(socket_.Get(), bytes.data(), bytes.size(),
                                reinterpret_cast<const sockaddr*>(&to),
                                sizeof to) == static_cast<long>(bytes.size());
}

std::optional<std::vector<uint8_t>> UdpSocket::Receive(std::chrono::milliseconds timeout) const {
  if (!platform::WaitReadable(socket_.Get(), timeout)) return std::nullopt;
  // Larger than any UDP payload over IPv4, so no datagram is cut short.
  std::vector<uint8_t> bytes(65536);
  const long n = platform::RecvDatagram(socket_.Get(), bytes.data(), bytes.size());
  if (n < 0) return std::nullopt;
  // An empty datagram gives an empty vector, distinct from nullopt for a timeout or error.
  bytes.resize(static_cast<size_t>(n));
  return bytes;
}

}  // namespace strumio::test
