#include "tree/tree_startup.h"

#include <atomic>
#include <ctime>
#include <string>

#include "common/log_channels.h"
#include "framework/thread_manager.h"
#include "hostkit/hostkit.h"
#include "tree/kiv_tree.h"
#include "tree/tree_events.h"
#include "tree/tree_http_service.h"
#include "tree/tree_reports.h"

namespace strumio {

namespace {

std::atomic<CKivTree*> processNode{nullptr};

// The service of a node that only sends: a thread, no listening port, no links to accept.
class SenderService : public ITreeHttpService {
 public:
  void RegisterTree(int32_t, CKivTree*) override {}
  kiv::IThread* CreateThread(kiv::IThreadHandler* handler, const char* name, bool autoDelete,
                             int32_t reserved) override {
    return manager_->CreateThread(handler, name, autoDelete, reserved);
  }
  int32_t GetPort() override { return 0; }

 private:
  kiv::CThreadManager* manager_ = new kiv::CThreadManager;
};

// A process whose share client never started the overlay (sharing off, or a plain
// download) still asks peers behind NAT to open their port: a directed message needs no
// place in the tree, only a connection to the relay's tree service. Made on first use and
// kept for the rest of the process; it never joins.
CKivTree* SenderNode() {
  static CKivTree* const node = [] {
    auto* sender = new CKivTree(new SenderService);
    sender->Initialize(kTreeId, "", 0, WM_KIVTREE_MSG, 0);
    return sender;
  }();
  return node;
}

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
  if (!node) {
    TLOG("No tree node: a sending node carries the message\n");
    node = SenderNode();
  }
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
