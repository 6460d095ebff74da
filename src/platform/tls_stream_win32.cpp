#include "platform/tls_stream.h"

namespace strumio::platform {

// This build has no TLS of its own for origins yet: an https:// origin fails at once with
// a reason rather than being spoken to in plain text.
bool TlsAvailable() { return false; }

std::unique_ptr<TlsStream> TlsStream::Connect(SocketHandle, const std::string&,
                                              const std::string&, const TlsOptions&,
                                              std::string& error, int) {
  error = "this Windows build does not speak TLS to origins";
  return nullptr;
}

}  // namespace strumio::platform
