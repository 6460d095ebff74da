#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "platform/net.h"

namespace strumio::test {

// A UDP socket bound to a free loopback port, for talking datagrams to a local server.
class UdpSocket {
 public:
  // Throws std::system_error when no socket can be bound.
  UdpSocket();

  uint16_t Port() const { return port_; }
  int Descriptor() const { return socket_.Get(); }
  // Sends to 127.0.0.1:port; false when the system refused it.
  bool SendTo(uint16_t port, std::span<const uint8_t> bytes) const;
  // The next datagram that arrives within timeout, or nothing.
  std::optional<std::vector<uint8_t>> Receive(std::chrono::milliseconds timeout) const;

 private:
  platform::Socket socket_;
  uint16_t port_ = 0;
};

}  // namespace strumio::test
