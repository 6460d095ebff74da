#pragma once

#include <poll.h>

namespace strumio::platform {

// Anything a thread can wait on. Every waitable is a file descriptor so that one poll()
// serves events, sockets, timers, directory watches and the thread's message queue.
class Waitable {
 public:
  virtual ~Waitable() = default;

  // The descriptor and the poll() events that mean "maybe signalled".
  virtual int WaitFd() const = 0;
  virtual short WaitEvents() const { return POLLIN; }

  // Called after poll() reported the descriptor ready. Takes the signal of an auto-reset
  // object; returns false when it was not (or no longer) signalled, for instance because
  // another waiter took it first.
  virtual bool TryAcquire() = 0;
};

}  // namespace strumio::platform
