#pragma once

#include <pthread.h>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>

#include "framework/ithread.h"
#include "framework/kiv_class.h"
#include "platform/event.h"

namespace kiv {

class CThreadManager;
class IThreadHandler;

// An OS thread with a unique name, a handler that supplies its body and its messages, and
// the thread's own message queue as its mailbox. Made by CThreadManager::CreateThread.
class CKivThread : public CKivClass<IThread> {
 public:
  CKivThread(CThreadManager* manager, IThreadHandler* handler, std::string name, bool autoDelete,
             int32_t reserved);
  ~CKivThread() override;

  // Stops the thread and waits for it, then unregisters and destroys the object. From the
  // thread itself it only asks the thread to end; the object goes when Run returns.
  void Release() override;
  int32_t Start() override;
  bool PostMessage(uint32_t message, uintptr_t wParam, intptr_t lParam) override;
  int32_t Call(uint32_t message, uintptr_t wParam, intptr_t lParam) override;
  int32_t GetMessage(Message* message) override;
  int32_t MessageLoop() override;
  // A running thread cannot be suspended safely from outside: always -1.
  int32_t Suspend() override;
  int32_t Resume() override;
  int32_t Stop(bool wait) override;
  int32_t Wait(int32_t ms) override;
  int32_t Reserved() override { return 0; }

  const std::string& Name() const { return name_; }
  uint32_t ThreadId() const { return threadId_.load(); }

 private:
  static void* Entry(void* self);
  void Finish();

  std::string name_;
  CThreadManager* manager_;
  IThreadHandler* handler_;
  // Guards the end-of-thread flags between the ending thread and a Release elsewhere.
  std::mutex lock_;
  bool autoDelete_;
  bool releaseAtEnd_ = false;
  int32_t reserved_;
  std::atomic<uint32_t> threadId_{0};
  pthread_t handle_{};
  bool hasHandle_ = false;
  strumio::platform::Event startEvent_;
  strumio::platform::Event endEvent_;
};

}  // namespace kiv
