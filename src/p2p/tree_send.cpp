/*
 * Adapts the call to the TreeSendMessage overload that takes raw address, port and pointer-length
 * pairs; address and port are passed on in network byte order, as sockaddr_in holds them.
 */
#include "p2p/tree_send.h"

#include "common/log_channels.h"
#include "tree/tree_startup.h"

namespace strumio {

int32_t TreeSendMessage(const Ipv4SocketAddress& relay, const std::string& nodeId,
                        const std::string& text) {
  VLOG(" Tree message to %s through %s\n", nodeId.c_str(), relay.Text().c_str());
  const sockaddr_in to = relay.ToSockaddr();
  return TreeSendMessage(to.sin_addr.s_addr, to.sin_port, nodeId.data(),
                         static_cast<int32_t>(nodeId.size()), text.data(),
                         static_cast<int32_t>(text.size()));
}

}  // namespace strumio
