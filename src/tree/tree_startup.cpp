#include "tree/tree_startup.h"

#include <atomic>
#include <ctime>
#include <string>

#include "common/log_channels.h"
#include "hostkit/hostkit.h"
#include "tree/kiv_tree.h"
#include "tree/tree_events.h"
#include "tree/tree_http_service.h"
#include "tree/tree_reports.h"

namespace strumio {

namespace {

std::atomic<CKivTree*> processNode{nullptr};

}  // namespace

CKivTree* ProcessTreeNode() {
  return processNode.load(std::memory_order_acquire);
}

int32_t TreeStart(const char* uid, int32_t uidLength, uint32_t userThreadId) {
  init_framework(1);
  OpenLogChannel("kivnet.log", treeLog);
  TLOG("初始化网络\n");
  SeedTreeRandom(static_cast<uint32_t>(std::time(nullptr)));
  TLOG("开始构造KIV Tree\n");
  // Both live for the rest of the process.
  auto* service = new TreeHttpService;
  auto* node = new CKivTree(service);
  processNode.store(node, std::memory_order_release);
  const std::string text(uid ? uid : "", uid && uidLength > 0 ? static_cast<size_t>(uidLength) : 0);
  TLOG("uid = %s\n", text.c_str());
  if (node->Initialize(kTreeId, text.data(), static_cast<int32_t>(text.size()), WM_KIVTREE_MSG,
                       userThreadId) == 0)
    TLOG("构造KIV Tree成功\n");
  return 0;
}

int32_t TreeJoin() {
  TLOG("加入网络\n");
  TLOG("开始Join\n");
  if (CKivTree* node = ProcessTreeNode()) node->Join();
  return 0;
}

int32_t TreeSendMessage(uint32_t address, uint16_t port, const char* desId, int32_t desIdLength,
                        const char* message, int32_t messageLength) {
  CKivTree* node = ProcessTreeNode();
  if (!node) return 0;
  TreeAddress destination;
  destination.address = address;
  destination.port = port;
  node->SendMessage(destination, desId, desIdLength, message, messageLength);
  return 0;
}

int32_t TreeRelease(int32_t type, void* data) {
  TLOG("释放资源\n");
  CKivTree* node = ProcessTreeNode();
  if (type == 1) {
    if (node) {
      node->FreeAddress(static_cast<TreeAddress*>(data));
    } else {
      delete static_cast<TreeAddress*>(data);
    }
    return 0;
  }
  if (type == 4) {
    auto* message = static_cast<TreeUserMessage*>(data);
    if (node) {
      node->FreeMessage(message);
    } else if (message) {
      delete[] message->payload;
      delete message;
    }
    return 0;
  }
  return -1;
}

}  // namespace strumio
