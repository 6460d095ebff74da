#pragma once

#include <cstdint>

#include "framework/ikiv.h"
#include "platform/message_queue.h"

namespace kiv {

using Message = strumio::platform::Message;

// The first message every framework thread receives, and the message that carries a Call.
inline constexpr uint32_t kThreadStartMessage = 1024;
inline constexpr uint32_t kCallMessage = 2304;

class IThread : public IKiv {
 public:
  virtual int32_t Start() = 0;
  // True when the message was queued.
  virtual bool PostMessage(uint32_t message, uintptr_t wParam, intptr_t lParam) = 0;
  // Runs the handler's OnMessage on the framework thread and returns its result. Served
  // only by GetMessage (and so MessageLoop): never Call a thread that does not run them.
  virtual int32_t Call(uint32_t message, uintptr_t wParam, intptr_t lParam) = 0;
  // The calling thread's next message, waiting for one; 0 for the quit message.
  virtual int32_t GetMessage(Message* message) = 0;
  // Hands every message to the handler until the quit message; returns its lParam.
  virtual int32_t MessageLoop() = 0;
  virtual int32_t Suspend() = 0;
  virtual int32_t Resume() = 0;
  virtual int32_t Stop(bool wait) = 0;
  // 0 when the thread ended within ms (negative: no limit), else the platform's timeout.
  virtual int32_t Wait(int32_t ms) = 0;
  virtual int32_t Reserved() = 0;
};

}  // namespace kiv
