#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>

#include "common/socket_address.h"
#include "p2p/wire_protocol.h"

namespace strumio {

// A one-shot timer whose routine runs on the downloader's thread.
class SessionTimer {
 public:
  virtual ~SessionTimer() = default;
  virtual bool Set(uint32_t dueMs, std::function<void()> routine) = 0;
  virtual void Cancel() = 0;
};

// Everything the peer download does outside its own memory: the clock, the UDP socket,
// the tree overlay and timers. The downloader implements it over its socket and thread;
// tests implement it with a clock they move and a list of sent datagrams.
class DownloadTransport {
 public:
  virtual ~DownloadTransport() = default;
  virtual uint32_t Now() = 0;
  // The bytes are the sender's again when this returns.
  virtual void SendTo(std::span<const uint8_t> datagram, const Ipv4SocketAddress& to) = 0;
  // A directed message through the tree; never fails the caller.
  virtual void TreeSend(const Ipv4SocketAddress& relay, const std::string& nodeId,
                        const std::string& text) = 0;
  // Null when no timer can be made.
  virtual std::unique_ptr<SessionTimer> CreateTimer() = 0;
};

}  // namespace strumio
