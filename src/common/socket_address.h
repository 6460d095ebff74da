#pragma once

#include <cstdint>
#include <cstring>
#include <string>

#include "platform/net.h"

namespace strumio {

// The 16-byte IPv4 socket address record carried in datagrams and tree messages: family,
// port and address in network byte order, eight zero bytes. Equal when all 16 bytes are.
struct Ipv4SocketAddress {
  uint16_t family = AF_INET;
  uint16_t port = 0;     // network byte order
  uint32_t address = 0;  // network byte order
  uint8_t zero[8] = {};

  static Ipv4SocketAddress FromSockaddr(const sockaddr_in& in);
  // From a dotted address and a host-order port; false for a malformed address.
  static bool FromText(const std::string& dotted, uint16_t hostPort, Ipv4SocketAddress& out);

  sockaddr_in ToSockaddr() const;
  uint16_t HostPort() const { return ntohs(port); }
  std::string AddressText() const;  // dotted quad
  std::string Text() const;         // "a.b.c.d:port"

  bool operator==(const Ipv4SocketAddress& other) const {
    return std::memcmp(this, &other, sizeof *this) == 0;
  }
};
static_assert(sizeof(Ipv4SocketAddress) == 16);

}  // namespace strumio
