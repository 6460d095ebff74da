#pragma once

#include <cstdint>
#include <string>

#include "common/socket_address.h"

namespace strumio {

// Hands a directed message to the process-wide tree node, which passes it toward the node
// nodeId through the tree service at relay. 0 when the node took it; -1 while there is no
// tree node (no share client started the overlay in this process), which a caller treats
// like a message lost on the way.
int32_t TreeSendMessage(const Ipv4SocketAddress& relay, const std::string& nodeId,
                        const std::string& text);

}  // namespace strumio
