#pragma once

#include <cstddef>
#include <cstdlib>
#include <memory>
#include <string>

#include "platform/net.h"

namespace strumio::platform {

struct TlsOptions {
  // The certificates to trust instead of the system's store; empty: SSL_CERT_FILE when set
  // (as curl reads it), else the system's store.
  std::string caFile;
  // Accepts any certificate for any name. Only an option that says it is unsafe sets it.
  bool unsafeNoVerify = false;
};

// The options a process's environment gives: SSL_CERT_FILE as the trusted certificates.
inline TlsOptions TlsOptionsFromEnvironment() {
  TlsOptions options;
  if (const char* file = std::getenv("SSL_CERT_FILE"); file != nullptr) options.caFile = file;
  return options;
}

// Whether this build speaks TLS at all.
bool TlsAvailable();

// A TLS 1.2 or later client session over a connected socket that it does not own. The
// socket may be blocking, its send and receive time-outs then bounding every call, or
// non-blocking, where a call that would block waits for the socket up to waitMs.
class TlsStream {
 public:
  virtual ~TlsStream() = default;

  // Shakes hands with host (a name, sent as SNI and matched against the certificate's
  // DNS names, or an IPv4 literal, matched against its IP addresses) on port (for
  // messages only). Null when the handshake or the verification fails; error then tells
  // why, naming the certificate when it is the one at fault.
  static std::unique_ptr<TlsStream> Connect(SocketHandle socket, const std::string& host,
                                            const std::string& port, const TlsOptions& options,
                                            std::string& error, int waitMs = 0);

  // As send() and recv(): the count, 0 at the peer's end of the stream (Receive), -1 on a
  // failure, whose reason Failure() gives. Receive returns what one record held or, when
  // more are already buffered, up to count.
  virtual long Send(const void* bytes, std::size_t count) = 0;
  virtual long Receive(void* bytes, std::size_t count) = 0;
  virtual std::string Failure() const = 0;
};

}  // namespace strumio::platform
