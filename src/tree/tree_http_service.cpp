#include "tree/tree_http_service.h"

#include <cstring>

#include "common/log_channels.h"
#include "framework/http_server.h"
#include "framework/ihttp_request.h"
#include "framework/thread_manager.h"
#include "platform/net.h"
#include "tree/kiv_tree.h"
#include "tree/tree_package.h"

namespace strumio {

namespace {

bool AddressOf(int socket, bool peer, TreeAddress& out) {
  sockaddr_in in{};
  socklen_t length = sizeof in;
  auto* raw = reinterpret_cast<sockaddr*>(&in);
  if ((peer ? ::getpeername(socket, raw, &length) : ::getsockname(socket, raw, &length)) != 0)
    return false;
  out = TreeAddress::FromSockaddr(in);
  return true;
}

}  // namespace

TreeHttpService::TreeHttpService(int32_t port, uint32_t bindAddress)
    : manager_(new kiv::CThreadManager), server_(new kiv::HttpServer) {
  server_->SetBindAddress(bindAddress);
  server_->Start(manager_, port);
  server_->AddHandler(this);
}

TreeHttpService::~TreeHttpService() {
  // Makes the Release call that comes from the server a no-op, since the object is already being
  // destroyed. The server goes before the manager because it was started on it.
  destroying_ = true;
  server_->Release();
  manager_->Release();
}

void TreeHttpService::Release() {
  if (!destroying_) delete this;
}

void TreeHttpService::RegisterTree(int32_t treeId, CKivTree* node) {
  std::lock_guard guard(lock_);
  trees_[treeId] = node;
}

kiv::IThread* TreeHttpService::CreateThread(kiv::IThreadHandler* handler, const char* name,
                                            bool autoDelete, int32_t reserved) {
  return manager_->CreateThread(handler, name, autoDelete, reserved);
}

int32_t TreeHttpService::GetPort() {
  return server_->GetPort();
}

int32_t TreeHttpService::TreeIdOf(const std::string& rest) {
  int64_t id = 0;
  for (char c : rest) {
    // Stops at the first other character, so "12ab" gives 12 and "ab" gives 0.
    if (c < '0' || c > '9') break;
    id = id * 10 + (c - '0');
    // Checked after each digit, so the 64-bit value cannot overflow: 2147483647 is returned as it
    // is, 2147483648 gives 0.
    if (id > INT32_MAX) return 0;
  }
  return static_cast<int32_t>(id);
}

// Returning -1 leaves the socket untouched. On each path that returns kRequestTaken the socket has
// been closed here or handed to a node.
int32_t TreeHttpService::OnRequest(kiv::IHttpRequest* request, int socket) {
  TreeAddress peer;
  TreeAddress local;
  if (!AddressOf(socket, true, peer) || !AddressOf(socket, false, local)) return -1;
  // Connections from this same host are declined before the path is looked at. Addresses are held
  // in network order, hence htonl.
  if (peer.address == local.address || peer.address == htonl(INADDR_LOOPBACK)) return -1;
  const std::string& path = request->GetUrl();
  const size_t prefixLength = std::strlen(kTunnelPathPrefix);
  if (path.compare(0, prefixLength, kTunnelPathPrefix) != 0) return -1;
  if (request->GetMethod() != "CONNECT") {
    platform::CloseSocket(socket);
    return kiv::kRequestTaken;
  }
  TLOG("收到来自 %s:%d 的kivTree连接，TreeHttpService %p \n ", peer.AddressText().c_str(),
       peer.HostPort(), static_cast<void*>(this));
  TLOG("url是:%s ，TreeHttpService %p \n ", path.c_str(), static_cast<void*>(this));
  const int32_t treeId = TreeIdOf(path.substr(prefixLength));
  if (treeId <= 0) {
    platform::CloseSocket(socket);
    return kiv::kRequestTaken;
  }
  // Held through HandOver, so the registration cannot change between the lookup and the use of the
  // node. A false result means the node did not take the socket, so it is closed here.
  std::lock_guard guard(lock_);
  auto it = trees_.find(treeId);
  if (it == trees_.end()) {
    TLOG("该Tree ID:%d 不存在 \n", treeId);
    platform::CloseSocket(socket);
  } else if (!it->second->HandOver(socket)) {
    platform::CloseSocket(socket);
  }
  return kiv::kRequestTaken;
}

}  // namespace strumio
