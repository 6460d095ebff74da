#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <set>
#include <vector>

#include "framework/ihttp_server.h"
#include "framework/ithread_handler.h"
#include "framework/kiv_class.h"
#include "platform/event.h"
#include "platform/net.h"

namespace kiv {

class IThread;

// A small threaded HTTP/1.x server: one accept thread, one thread per connection, each
// request offered with its raw socket to the handlers in the order they were added.
class HttpServer : public CKivClass<IHttpServer>, public CKivClass<IThreadHandler> {
 public:
  HttpServer() = default;
  // Ends the accept thread, wakes and waits for the connections still reading, then
  // releases the handlers.
  ~HttpServer() override;

  void Release() override { delete this; }
  // The local address (network order) the next Start binds; 0, every interface, unless set.
  void SetBindAddress(uint32_t networkAddress) { bindAddress_ = networkAddress; }
  bool StartOnPortRange(IThreadManager* manager, int32_t first, int32_t count) override;
  bool Start(IThreadManager* manager, int32_t port) override;
  void AddHandler(IHttpHandler* handler) override;
  int32_t GetPort() override { return port_; }
  void AddConnection(int socket) override;
  // Forwards to the thread manager; null while no manager is set.
  IThread* CreateThread(IThreadHandler* handler, const char* name, bool autoDelete,
                        int32_t reserved);

  // The accept loop.
  int32_t Run() override;
  int32_t OnMessage(uint32_t, uintptr_t, intptr_t) override { return 0; }

  // Used by the connections, on their own threads.
  const std::vector<IHttpHandler*>& Handlers() const { return handlers_; }
  void ConnectionStarted();
  void ConnectionEnded();
  // A connection waits for a request header on socket (or no longer does).
  void Reading(int socket, bool reading);

 private:
  bool Listen(IThreadManager* manager);
  void Serve(int socket);

  strumio::platform::Socket listener_;
  uint32_t bindAddress_ = 0;
  int32_t port_ = 0;
  std::vector<IHttpHandler*> handlers_;
  int32_t listenResult_ = -1;
  IThreadManager* manager_ = nullptr;
  IThread* acceptThread_ = nullptr;
  std::atomic<bool> stopping_{false};
  strumio::platform::Event stopEvent_ = strumio::platform::Event::Create(true, false);

  std::mutex connectionsLock_;
  std::condition_variable connectionsDone_;
  int liveConnections_ = 0;
  std::set<int> readingSockets_;
};

}  // namespace kiv
