#pragma once

#include <pthread.h>

#include <atomic>
#include <cstdint>

namespace strumio {

// Base of the objects that own one thread running their `run`. The destructor joins the
// thread: owners delete an object only after its thread signalled its end, so the join
// returns at once and the thread can never touch a freed object. This base's destructor
// runs after the derived members are gone: a derived class whose thread may still be
// running when it is deleted calls join() in its own destructor.
class Thread {
 public:
  Thread() = default;
  virtual ~Thread();
  Thread(const Thread&) = delete;
  Thread& operator=(const Thread&) = delete;

  // Creates the thread unless it was created before. True when the thread exists.
  // When creation fails nothing changes and start may be called again.
  bool start();
  bool started() const { return started_; }
  // True once run() has returned.
  bool finished() const { return finished_.load(); }
  // The kernel's id of the thread, once started.
  uint32_t threadId() const { return threadId_.load(); }

  // Waits for the thread to end (at once when it never started); its exit code.
  int32_t join();

 protected:
  // The thread body; its result becomes the exit code. Must not throw.
  virtual int32_t run() = 0;

 private:
  static void* Entry(void* self);
  pthread_t handle_{};
  bool started_ = false;
  bool joined_ = false;
  int32_t exitCode_ = 0;
  std::atomic<uint32_t> threadId_{0};
  std::atomic<bool> finished_{false};
};

}  // namespace strumio
