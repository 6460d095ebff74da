#include <windows.h>
// The system's name is a macro for its wide form; ours is a function of the same name.
#undef PostThreadMessage

#include "platform/message_queue.h"

namespace strumio::platform {

namespace {

Message FromMsg(const MSG& msg) {
  return Message{msg.message, static_cast<uintptr_t>(msg.wParam), static_cast<intptr_t>(msg.lParam)};
}

}  // namespace

// The system makes a thread's queue on its first message call.
MessageQueue::MessageQueue() : threadId_(::GetCurrentThreadId()) {
  MSG msg;
  ::PeekMessageW(&msg, nullptr, 0, 0, PM_NOREMOVE);
}

MessageQueue::~MessageQueue() = default;

MessageQueue& MessageQueue::ForCurrentThread() {
  thread_local MessageQueue queue;
  return queue;
}

void MessageQueue::Post(const Message& message) {
  ::PostThreadMessageW(threadId_, message.message, message.wParam, message.lParam);
}

bool MessageQueue::Get(Message& out) {
  MSG msg{};
  BOOL got = ::GetMessageW(&msg, nullptr, 0, 0);
  out = FromMsg(msg);
  if (got == -1) out.message = kQuitMessage;  // no queue to read: as good as told to stop
  return got > 0;
}

bool MessageQueue::Peek(Message& out, bool remove) {
  MSG msg;
  if (!::PeekMessageW(&msg, nullptr, 0, 0, remove ? PM_REMOVE : PM_NOREMOVE)) return false;
  out = FromMsg(msg);
  return true;
}

bool MessageQueue::Empty() const {
  MSG msg;
  return !::PeekMessageW(&msg, nullptr, 0, 0, PM_NOREMOVE);
}

bool PostThreadMessage(uint32_t threadId, uint32_t message, uintptr_t wParam, intptr_t lParam) {
  return ::PostThreadMessageW(threadId, message, wParam, lParam) != 0;
}

void PostQuitMessage(int exitCode) { ::PostQuitMessage(exitCode); }

}  // namespace strumio::platform
