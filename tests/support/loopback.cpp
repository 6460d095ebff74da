#include "support/loopback.h"

namespace strumio::test {

sockaddr_in LoopbackAddress(uint16_t port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return address;
}

uint16_t FreeLoopbackPort() {
  platform::Socket socket(platform::OpenSocket(AF_INET, SOCK_STREAM));
  if (!socket) return 0;
  // Port 0 has the kernel choose a free port; getsockname then overwrites address with the choice,
  // in network byte order until ntohs.
  sockaddr_in address = LoopbackAddress(0);
  if (::bind(socket.Get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return 0;
  socklen_t length = sizeof address;
  if (::getsockname(socket.Get(), reinterpret_cast<sockaddr*>(&address), &length) != 0) return 0;
  return ntohs(address.sin_port);
}

bool LoopbackAcceptsConnections(uint16_t port) {
  platform::Socket socket(platform::OpenSocket(AF_INET, SOCK_STREAM));
  if (!socket) return false;
  const sockaddr_in address = LoopbackAddress(port);
  return ::connect(socket.Get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
}

std::string LoopbackUrl(uint16_t port, std::string_view path) {
  std::string url = "http://127.0.0.1:" + std::to_string(port);
  url += path;
  return url;
}

}  // namespace strumio::test
