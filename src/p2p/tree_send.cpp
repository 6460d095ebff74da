#include "p2p/tree_send.h"

#include <atomic>

#include "common/log_channels.h"

namespace strumio {

namespace {

std::atomic<TreeMessageSink> sink{nullptr};

}  // namespace

int32_t TreeSendMessage(const Ipv4SocketAddress& relay, const std::string& nodeId,
                        const std::string& text) {
  const TreeMessageSink current = sink.load();
  if (!current) {
    VLOG(" No tree node: message to %s through %s not sent\n", nodeId.c_str(),
         relay.Text().c_str());
    return -1;
  }
  return current(relay, nodeId, text);
}

void SetTreeMessageSink(TreeMessageSink newSink) {
  sink.store(newSink);
}

}  // namespace strumio
