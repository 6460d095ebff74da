#include "framework/http_server.h"

#include <cstdio>

#include "framework/http_connection.h"
#include "framework/ihttp_handler.h"
#include "framework/ithread.h"
#include "framework/ithread_manager.h"
#include "platform/net.h"
#include "platform/system.h"
#include "platform/wait.h"

namespace kiv {

namespace platform = strumio::platform;

namespace {

constexpr int kBacklog = 5;
constexpr int kListenFailedSleepMs = 3600000;
// After a failed accept (out of descriptors, say) the loop pauses instead of spinning.
constexpr uint32_t kAcceptRetryMs = 10;

bool BindTo(int socket, uint32_t networkAddress, int32_t port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = networkAddress;
  return ::bind(socket, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
}

}  // namespace

HttpServer::~HttpServer() {
  // Set before the lock is taken below: a connection about to read is either in readingSockets_
  // already and interrupted there, or sees the flag in Reading and interrupts itself.
  stopping_ = true;
  stopEvent_.Set();
  if (listener_.Valid()) platform::WakeAccept(listener_.Get());
  if (acceptThread_) acceptThread_->Release();
  {
    std::unique_lock guard(connectionsLock_);
    for (int socket : readingSockets_) platform::InterruptSocket(socket);
    // The wait gives up the lock so ConnectionEnded can get in. A connection inside a handler is
    // not interrupted, so this lasts until that handler returns.
    connectionsDone_.wait(guard, [this] { return liveConnections_ == 0; });
  }
  listener_.Reset();
  // Last, because connection threads walk this list until they end.
  for (IHttpHandler* handler : handlers_) handler->Release();
}

bool HttpServer::Start(IThreadManager* manager, int32_t port) {
  listener_.Reset(platform::OpenSocket(AF_INET, SOCK_STREAM));
  if (!listener_.Valid()) return false;
  if (!BindTo(listener_.Get(), bindAddress_, port) && !BindTo(listener_.Get(), bindAddress_, 0)) {
    listener_.Reset();
    return false;
  }
  return Listen(manager);
}

bool HttpServer::StartOnPortRange(IThreadManager* manager, int32_t first, int32_t count) {
  for (int32_t port = first; port < first + count; ++port) {
    listener_.Reset(platform::OpenSocket(AF_INET, SOCK_STREAM));
    if (!listener_.Valid()) return false;
    if (BindTo(listener_.Get(), bindAddress_, port)) return Listen(manager);
  }
  listener_.Reset();
  return false;
}

bool HttpServer::Listen(IThreadManager* manager) {
  sockaddr_in bound{};
  socklen_t length = sizeof bound;
  ::getsockname(listener_.Get(), reinterpret_cast<sockaddr*>(&bound), &length);
  // Read back from the socket, since after a bind to port 0 only the system knows the number.
  port_ = ntohs(bound.sin_port);
  listenResult_ = ::listen(listener_.Get(), kBacklog);
  manager_ = manager;
  // Not self-deleting: the server ends and joins its accept thread when it goes away.
  acceptThread_ = CreateThread(static_cast<IThreadHandler*>(this), "HttpServer", false, 0);
  if (acceptThread_) acceptThread_->Start();
  return true;
}

// Connection threads read the list without a lock, so add handlers before starting.
void HttpServer::AddHandler(IHttpHandler* handler) {
  if (handler) handlers_.push_back(handler);
}

IThread* HttpServer::CreateThread(IThreadHandler* handler, const char* name, bool autoDelete,
                                  int32_t reserved) {
  return manager_ ? manager_->CreateThread(handler, name, autoDelete, reserved) : nullptr;
}

void HttpServer::AddConnection(int socket) {
  if (socket < 0) return;
  platform::SetNonBlocking(socket, false);
  Serve(socket);
}

void HttpServer::Serve(int socket) {
  auto* connection = new HttpConnection(this, socket);
  char name[48];
  // The address keeps names unique among live connections; the manager refuses a taken name.
  std::snprintf(name, sizeof name, "HttpConn %p", static_cast<void*>(connection));
  IThread* thread = CreateThread(static_cast<IThreadHandler*>(connection), name, true, 0);
  if (!thread) {
    // The connection's destructor closes the socket and lowers the live count.
    static_cast<IThreadHandler*>(connection)->Release();
    return;
  }
  thread->Start();
}

int32_t HttpServer::Run() {
  while (!stopping_) {
    if (listenResult_ == -1) {
      // Accepting is pointless without a listening socket, so the thread idles until the stop
      // event.
      platform::WaitForOne(stopEvent_, kListenFailedSleepMs);
      continue;
    }
    const int socket = platform::AcceptSocket(listener_.Get());
    if (socket < 0) {
      const platform::SocketError error = platform::LastSocketError();
      // An interrupted call or a client that reset early is retried at once.
      if (!stopping_ && error != platform::SocketError::kInterrupted &&
          error != platform::SocketError::kConnectionReset)
        platform::WaitForOne(stopEvent_, kAcceptRetryMs);
      continue;  // a failed accept makes no connection
    }
    if (stopping_) {
      platform::CloseSocket(socket);
      break;
    }
    Serve(socket);
  }
  return 0;
}

void HttpServer::ConnectionStarted() {
  std::lock_guard guard(connectionsLock_);
  ++liveConnections_;
}

void HttpServer::ConnectionEnded() {
  std::lock_guard guard(connectionsLock_);
  // Notified under the lock, so the waiting destructor cannot destroy the condition variable
  // during the call.
  if (--liveConnections_ == 0) connectionsDone_.notify_all();
}

void HttpServer::Reading(int socket, bool reading) {
  std::lock_guard guard(connectionsLock_);
  if (!reading) {
    readingSockets_.erase(socket);
  } else if (stopping_) {
    platform::InterruptSocket(socket);  // the server is going: read nothing more
  } else {
    readingSockets_.insert(socket);
  }
}

}  // namespace kiv
