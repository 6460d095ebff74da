#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>

#ifndef _WIN32
#include "platform/file_descriptor.h"
#endif

namespace strumio::platform {

// One thread message: a number and two word-sized parameters. Buffers passed by pointer
// in a parameter belong to the receiver.
struct Message {
  uint32_t message = 0;
  uintptr_t wParam = 0;
  intptr_t lParam = 0;
};

// The message that makes GetMessage return false.
inline constexpr uint32_t kQuitMessage = 0x0012;
// First number free for the system's own messages.
inline constexpr uint32_t kUserMessage = 0x0400;

// The message queue of one thread, found by the thread's id. A thread has no queue until
// it asks for one (ForCurrentThread, or any wait that includes queue input); posting to a
// thread without a queue fails. The queue goes away when its thread ends.
class MessageQueue {
 public:
  // The calling thread's queue, created on first use.
  static MessageQueue& ForCurrentThread();
#ifndef _WIN32
  // The queue of a thread, or null when that thread has none. (On Windows the system keeps
  // the queues; posting is how one learns whether a thread has one.)
  static std::shared_ptr<MessageQueue> Find(uint32_t threadId);
#endif

  // Appends a message; wakes a waiter.
  void Post(const Message& message);
  // Takes the next message, waiting for one. False for kQuitMessage.
  bool Get(Message& out);
  // The next message without waiting; removes it only when remove is set.
  bool Peek(Message& out, bool remove);
  bool Empty() const;

#ifndef _WIN32
  // Readable while the queue holds a message.
  int WaitFd() const { return signal_.Get(); }
#endif

  MessageQueue();
  ~MessageQueue();
  MessageQueue(const MessageQueue&) = delete;
  MessageQueue& operator=(const MessageQueue&) = delete;

 private:
#ifdef _WIN32
  uint32_t threadId_;  // the system's queue of this thread
#else
  mutable std::mutex lock_;
  std::deque<Message> messages_;
  FileDescriptor signal_;
#endif
};

// Posts to the queue of the thread with that id; false when it has no queue.
bool PostThreadMessage(uint32_t threadId, uint32_t message, uintptr_t wParam, intptr_t lParam);
// Posts kQuitMessage to the calling thread's queue.
void PostQuitMessage(int exitCode);

}  // namespace strumio::platform
