#pragma once

#include <cstdint>

#include "framework/ikiv.h"

namespace kiv {

class IHttpHandler;
class IThreadManager;

class IHttpServer : public IKiv {
 public:
  // Listens on the first free port of first .. first + count - 1.
  virtual bool StartOnPortRange(IThreadManager* manager, int32_t first, int32_t count) = 0;
  // Listens on port, or on any free port when it is taken.
  virtual bool Start(IThreadManager* manager, int32_t port) = 0;
  // Appends a handler; the server owns it from then on.
  virtual void AddHandler(IHttpHandler* handler) = 0;
  virtual int32_t GetPort() = 0;
  // Serves a connected socket (owned from then on) like an accepted one.
  virtual void AddConnection(int socket) = 0;
};

}  // namespace kiv
