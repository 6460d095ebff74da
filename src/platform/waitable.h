#pragma once

#ifndef _WIN32
#include <poll.h>
#endif

namespace strumio::platform {

// Anything a thread can wait on. On Linux every waitable is a file descriptor so that one
// poll() serves events, sockets, timers, directory watches and the thread's message queue;
// on Windows it is a kernel object handle for WaitForMultipleObjects.
class Waitable {
 public:
  virtual ~Waitable() = default;

#ifdef _WIN32
  // The kernel object (a HANDLE) the wait passes to the system.
  virtual void* WaitHandle() const = 0;
#else
  // The descriptor and the poll() events that mean "maybe signalled".
  virtual int WaitFd() const = 0;
  virtual short WaitEvents() const { return POLLIN; }
#endif

  // Called after the wait reported the object ready. Takes the signal of an auto-reset
  // object; returns false when it was not (or no longer) signalled, for instance because
  // another waiter took it first. (The Windows wait has already taken it.)
  virtual bool TryAcquire() = 0;
};

}  // namespace strumio::platform
