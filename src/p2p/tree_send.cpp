#include "p2p/tree_send.h"

#include "common/log_channels.h"
#include "tree/tree_startup.h"

namespace strumio {

int32_t TreeSendMessage(const Ipv4SocketAddress& relay, const std::string& nodeId,
                        const std::string& text) {
  if (!ProcessTreeNode()) {
    VLOG(" No tree node: message to %s through %s not sent\n", nodeId.c_str(),
         relay.Text().c_str());
    return -1;
  }
  const sockaddr_in to = relay.ToSockaddr();
  return TreeSendMessage(to.sin_addr.s_addr, to.sin_port, nodeId.data(),
                         static_cast<int32_t>(nodeId.size()), text.data(),
                         static_cast<int32_t>(text.size()));
}

}  // namespace strumio
