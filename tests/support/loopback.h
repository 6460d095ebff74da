#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/net.h"

namespace strumio::test {

// A loopback TCP port that was free a moment ago: bound to port 0, then closed. Nothing
// listens on it, so connections to it are refused until someone else takes it. Returns 0
// when no socket could be bound.
uint16_t FreeLoopbackPort();

// True when 127.0.0.1:port accepts a TCP connection (closed again at once).
bool LoopbackAcceptsConnections(uint16_t port);

// 127.0.0.1:port as a socket address.
sockaddr_in LoopbackAddress(uint16_t port);

// "http://127.0.0.1:<port>" followed by path ("/..." expected).
std::string LoopbackUrl(uint16_t port, std::string_view path);

}  // namespace strumio::test
