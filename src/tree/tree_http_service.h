#pragma once

#include <cstdint>
#include <map>
#include <mutex>

#include "framework/ihttp_handler.h"
#include "framework/kiv_class.h"
#include "tree/itree_http_service.h"

namespace kiv {
class CThreadManager;
class HttpServer;
}  // namespace kiv

namespace strumio {

// Accepts tree links on the embedded HTTP server: a tunnel request line for a registered
// tree hands its raw connection to that tree's node thread.
class TreeHttpService : public ITreeHttpService, public kiv::CKivClass<kiv::IHttpHandler> {
 public:
  // Listens on port, or on a free port when it is 0 or taken, of the local address
  // bindAddress (network order; 0: every interface).
  explicit TreeHttpService(int32_t port = 0, uint32_t bindAddress = 0);
  // Stops the server (which waits for its connection threads).
  ~TreeHttpService() override;

  // The server releases its handlers when it goes; the service goes only by its owner.
  void Release() override;

  void RegisterTree(int32_t treeId, CKivTree* node) override;
  kiv::IThread* CreateThread(kiv::IThreadHandler* handler, const char* name, bool autoDelete,
                             int32_t reserved) override;
  int32_t GetPort() override;

  // On the server's connection threads.
  int32_t OnRequest(kiv::IHttpRequest* request, int socket) override;

  // The tree id of a tunnel path after its prefix: its leading digits, 0 when there are
  // none or they overflow.
  static int32_t TreeIdOf(const std::string& rest);

 private:
  std::mutex lock_;
  std::map<int32_t, CKivTree*> trees_;
  kiv::CThreadManager* manager_;
  kiv::HttpServer* server_;
  bool destroying_ = false;
};

}  // namespace strumio
