/*
 * Converts the address record to and from sockaddr_in and text, keeping port and address in
 * network byte order inside the record.
 */
#include "common/socket_address.h"

namespace strumio {

Ipv4SocketAddress Ipv4SocketAddress::FromSockaddr(const sockaddr_in& in) {
  // Starts from the defaults and skips sin_zero, whose bytes would otherwise count in the bytewise
  // equality.
  Ipv4SocketAddress out;
  out.port = in.sin_port;
  out.address = in.sin_addr.s_addr;
  return out;
}

bool Ipv4SocketAddress::FromText(const std::string& dotted, uint16_t hostPort,
                                 Ipv4SocketAddress& out) {
  // Parsed into a local, so a malformed address leaves out untouched.
  in_addr address{};
  if (::inet_pton(AF_INET, dotted.c_str(), &address) != 1) return false;
  out = Ipv4SocketAddress();
  out.address = address.s_addr;
  out.port = htons(hostPort);
  return true;
}

sockaddr_in Ipv4SocketAddress::ToSockaddr() const {
  sockaddr_in in{};
  in.sin_family = AF_INET;
  in.sin_port = port;
  in.sin_addr.s_addr = address;
  return in;
}

std::string Ipv4SocketAddress::AddressText() const {
  char text[INET_ADDRSTRLEN] = {};
  in_addr in{};
  in.s_addr = address;
  ::inet_ntop(AF_INET, &in, text, sizeof text);
  return text;
}

std::string Ipv4SocketAddress::Text() const {
  return AddressText() + ":" + std::to_string(HostPort());
}

}  // namespace strumio
