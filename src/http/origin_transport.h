#pragma once

#include <cstddef>
#include <memory>
#include <string>

#include "platform/net.h"
#include "platform/tls_stream.h"

namespace strumio {

// The byte stream to an origin: a plain TCP connection or TLS over one. The downloader
// speaks HTTP through it and never asks which it has.
class OriginTransport {
 public:
  virtual ~OriginTransport() = default;

  // The connection underneath, for its time-outs.
  virtual platform::SocketHandle Socket() const = 0;
  // As send() and recv() (interrupted calls are made again): the count, 0 at the origin's
  // end of the stream (Receive), -1 on a failure that Failure() tells.
  virtual long Send(const void* bytes, std::size_t count) = 0;
  virtual long Receive(void* bytes, std::size_t count) = 0;
  virtual std::string Failure() const = 0;

  // A TCP connection to host:port (the first address that answers); an invalid socket
  // with the reason in error otherwise.
  static platform::Socket ConnectTcp(const std::string& host, const std::string& port,
                                     std::string& error);
  // Takes the connected socket.
  static std::unique_ptr<OriginTransport> Plain(platform::Socket socket);
  // Shakes hands over the connected socket, whose time-outs bound the handshake; null
  // with the reason in error when it fails or the certificate does not verify for host.
  static std::unique_ptr<OriginTransport> Tls(platform::Socket socket, const std::string& host,
                                              const std::string& port,
                                              const platform::TlsOptions& options,
                                              std::string& error);
};

}  // namespace strumio
