#include "framework/kiv_thread.h"

#include "framework/ithread_handler.h"
#include "framework/thread_manager.h"
#include "platform/system.h"
#include "platform/wait.h"

namespace kiv {

namespace platform = strumio::platform;

namespace {

// Built on the caller's stack by Call; the caller stays blocked on done until served.
struct CallRecord {
  platform::Event done;
  int32_t result = 0;
  uint32_t message = 0;
  uintptr_t wParam = 0;
  intptr_t lParam = 0;
};

}  // namespace

CKivThread::CKivThread(CThreadManager* manager, IThreadHandler* handler, std::string name,
                       bool autoDelete, int32_t reserved)
    : name_(std::move(name)),
      manager_(manager),
      handler_(handler),
      autoDelete_(autoDelete),
      reserved_(reserved),
      startEvent_(platform::Event::Create(true, false)),
      endEvent_(platform::Event::Create(true, false)) {}

CKivThread::~CKivThread() = default;

int32_t CKivThread::Start() {
  // A self-deleting thread may be gone as soon as it has signalled: wait on our own handle
  // to the start event and touch nothing of the object after the wait.
  platform::Event started = startEvent_;
  {
    // Held until the handle is stored, so the thread cannot end and delete itself first.
    std::lock_guard guard(lock_);
    if (hasHandle_) return -1;
    endEvent_.Reset();
    pthread_t handle;
    if (::pthread_create(&handle, nullptr, &CKivThread::Entry, this) != 0) return 0;
    handle_ = handle;
    hasHandle_ = true;
  }
  platform::WaitForOne(started, platform::kInfinite);
  return 0;
}

void* CKivThread::Entry(void* argument) {
  auto* self = static_cast<CKivThread*>(argument);
  const uint32_t threadId = platform::CurrentThreadId();
  platform::SetCurrentThreadName(self->name_ + "(" + std::to_string(threadId) + ")");
  // The queue exists and 1024 leads it before Start returns, so nothing posted after Start
  // can be lost or come first.
  platform::MessageQueue::ForCurrentThread().Post(Message{kThreadStartMessage, 0, 0});
  self->threadId_ = threadId;
  self->startEvent_.Set();

  int32_t result = -1;
  try {
    result = self->handler_->Run();
  } catch (...) {
    // A handler's failure ends its thread, never the process.
  }
  self->Finish();
  return reinterpret_cast<void*>(static_cast<intptr_t>(result));
}

void CKivThread::Finish() {
  bool destroy;
  bool releaseHandler;
  {
    std::lock_guard guard(lock_);
    releaseHandler = autoDelete_;
    destroy = autoDelete_ || releaseAtEnd_;
  }
  if (!destroy) {
    endEvent_.Set();
    return;
  }
  // The name goes before the handler, so a handler made at the same address right after
  // can register its own thread under the same name.
  manager_->Unregister(this);
  if (releaseHandler && handler_) handler_->Release();
  ::pthread_detach(::pthread_self());
  delete this;
}

bool CKivThread::PostMessage(uint32_t message, uintptr_t wParam, intptr_t lParam) {
  const uint32_t id = threadId_.load();
  return id != 0 && platform::PostThreadMessage(id, message, wParam, lParam);
}

int32_t CKivThread::Call(uint32_t message, uintptr_t wParam, intptr_t lParam) {
  // The thread calling itself would wait for its own queue forever.
  if (platform::CurrentThreadId() == threadId_.load())
    return handler_->OnMessage(message, wParam, lParam);
  CallRecord record{platform::Event::Create(true, false), 0, message, wParam, lParam};
  if (!PostMessage(kCallMessage, 0, reinterpret_cast<intptr_t>(&record))) return -1;
  platform::WaitForOne(record.done, platform::kInfinite);
  return record.result;
}

int32_t CKivThread::GetMessage(Message* message) {
  platform::MessageQueue& queue = platform::MessageQueue::ForCurrentThread();
  for (;;) {
    if (!queue.Get(*message)) return 0;
    if (message->message != kCallMessage) return 1;
    auto* record = reinterpret_cast<CallRecord*>(message->lParam);
    if (!record) continue;
    try {
      record->result = handler_->OnMessage(record->message, record->wParam, record->lParam);
    } catch (...) {
      record->result = -1;
    }
    record->done.Set();
  }
}

int32_t CKivThread::MessageLoop() {
  Message message;
  while (GetMessage(&message)) {
    try {
      handler_->OnMessage(message.message, message.wParam, message.lParam);
    } catch (...) {
      // One failed message must not end the loop.
    }
  }
  return static_cast<int32_t>(message.lParam);
}

int32_t CKivThread::Suspend() {
  return -1;
}
int32_t CKivThread::Resume() {
  return -1;
}

int32_t CKivThread::Stop(bool wait) {
  const uint32_t id = threadId_.load();
  if (id == 0) return 0;
  platform::PostThreadMessage(id, platform::kQuitMessage, 0, 0);
  if (!wait || !hasHandle_ || platform::CurrentThreadId() == id) return 0;
  ::pthread_join(handle_, nullptr);
  hasHandle_ = false;
  handle_ = {};
  threadId_ = 0;
  return 0;
}

int32_t CKivThread::Wait(int32_t ms) {
  if (!hasHandle_) return 0;
  return platform::WaitForOne(endEvent_, ms < 0 ? platform::kInfinite : ms);
}

void CKivThread::Release() {
  if (threadId_.load() != 0) {
    if (platform::CurrentThreadId() == threadId_.load()) {
      // A thread cannot wait for its own end: it is destroyed once Run returns.
      {
        std::lock_guard guard(lock_);
        autoDelete_ = false;
        releaseAtEnd_ = true;
      }
      platform::PostThreadMessage(threadId_.load(), platform::kQuitMessage, 0, 0);
      return;
    }
    {
      std::lock_guard guard(lock_);
      autoDelete_ = false;
    }
    Stop(true);
  }
  if (hasHandle_) ::pthread_join(handle_, nullptr);
  manager_->Unregister(this);
  delete this;
}

}  // namespace kiv
