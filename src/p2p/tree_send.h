#pragma once

#include <cstdint>
#include <string>

#include "common/socket_address.h"

namespace strumio {

// Hands a directed message to the process-wide tree node, which passes it toward the node
// nodeId through relay. 0 when the node took it; -1 while there is no tree node (the
// overlay is not started), which a caller treats like a message lost on the way.
int32_t TreeSendMessage(const Ipv4SocketAddress& relay, const std::string& nodeId,
                        const std::string& text);

// Where the tree node, once it runs, takes the messages.
using TreeMessageSink = int32_t (*)(const Ipv4SocketAddress& relay, const std::string& nodeId,
                                    const std::string& text);
void SetTreeMessageSink(TreeMessageSink sink);

}  // namespace strumio
