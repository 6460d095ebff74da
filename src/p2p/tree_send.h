#pragma once

#include <cstdint>
#include <string>

#include "common/socket_address.h"

namespace strumio {

// Hands a directed message to the process-wide tree node, which passes it toward the node
// nodeId through the tree service at relay; also in a process whose share client never
// started the overlay. 0; a message lost on the way shows only as a peer that never
// answers.
int32_t TreeSendMessage(const Ipv4SocketAddress& relay, const std::string& nodeId,
                        const std::string& text);

}  // namespace strumio
