/*
 * Gives each thread that asks a message queue and lets other threads post to it by thread id. A
 * thread-local holder and a locked registry share ownership of the queue, and the holder takes the
 * entry out when its thread ends. Messages sit in a deque beside an eventfd that Post raises and
 * Peek lowers, both under the queue's lock, so the descriptor follows the deque; Get sleeps on it
 * in poll.
 */
#include "platform/message_queue.h"

#include <poll.h>
#include <sys/eventfd.h>

#include <unordered_map>

#include "platform/system.h"

namespace strumio::platform {

namespace {

struct QueueRegistry {
  std::mutex lock;
  std::unordered_map<uint32_t, std::shared_ptr<MessageQueue>> queues;
};

QueueRegistry& Registry() {
  static QueueRegistry* registry = new QueueRegistry;  // outlives every thread's exit
  return *registry;
}

// Unregisters the thread's queue when the thread ends, so a reused thread id finds none.
struct QueueHolder {
  std::shared_ptr<MessageQueue> queue;
  uint32_t threadId = 0;
  ~QueueHolder() {
    if (!queue) return;
    QueueRegistry& registry = Registry();
    std::lock_guard guard(registry.lock);
    auto it = registry.queues.find(threadId);
    // Compared by object and not by id alone, so a newer queue registered under the same id stays.
    if (it != registry.queues.end() && it->second == queue) registry.queues.erase(it);
  }
};

thread_local QueueHolder tlsQueue;

}  // namespace

MessageQueue::MessageQueue() : signal_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}
MessageQueue::~MessageQueue() = default;

MessageQueue& MessageQueue::ForCurrentThread() {
  if (!tlsQueue.queue) {
    tlsQueue.queue = std::make_shared<MessageQueue>();
    tlsQueue.threadId = CurrentThreadId();
    QueueRegistry& registry = Registry();
    std::lock_guard guard(registry.lock);
    registry.queues[tlsQueue.threadId] = tlsQueue.queue;
  }
  return *tlsQueue.queue;
}

// The caller shares ownership, so the queue outlives its thread for as long as the result is held.
std::shared_ptr<MessageQueue> MessageQueue::Find(uint32_t threadId) {
  QueueRegistry& registry = Registry();
  std::lock_guard guard(registry.lock);
  auto it = registry.queues.find(threadId);
  return it == registry.queues.end() ? nullptr : it->second;
}

void MessageQueue::Post(const Message& message) {
  std::lock_guard guard(lock_);
  messages_.push_back(message);
  // Only the step from empty to one message writes: three posts in a row leave the counter at 1,
  // and a single read brings it back to 0.
  if (messages_.size() == 1) {
    uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(signal_.Get(), &one, sizeof one);
  }
}

bool MessageQueue::Peek(Message& out, bool remove) {
  std::lock_guard guard(lock_);
  if (messages_.empty()) return false;
  out = messages_.front();
  if (remove) {
    messages_.pop_front();
    if (messages_.empty()) {
      uint64_t value;
      [[maybe_unused]] ssize_t n = ::read(signal_.Get(), &value, sizeof value);
    }
  }
  return true;
}

bool MessageQueue::Get(Message& out) {
  // Peeks again after each wake-up, because poll also returns when a signal interrupts it.
  while (!Peek(out, true)) {
    pollfd p{signal_.Get(), POLLIN, 0};
    ::poll(&p, 1, -1);
  }
  return out.message != kQuitMessage;
}

bool MessageQueue::Empty() const {
  std::lock_guard guard(lock_);
  return messages_.empty();
}

bool PostThreadMessage(uint32_t threadId, uint32_t message, uintptr_t wParam, intptr_t lParam) {
  auto queue = MessageQueue::Find(threadId);
  if (!queue) return false;
  queue->Post(Message{message, wParam, lParam});
  return true;
}

void PostQuitMessage(int exitCode) {
  MessageQueue::ForCurrentThread().Post(Message{kQuitMessage, 0, exitCode});
}

}  // namespace strumio::platform
