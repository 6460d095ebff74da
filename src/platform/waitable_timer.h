#pragma once

#include <cstdint>

#ifndef _WIN32
#include "platform/file_descriptor.h"
#endif
#include "platform/waitable.h"

namespace strumio::platform {

// A timer waited on as an object. An auto-reset timer's signal is taken by the wait that
// reports it; a manual-reset timer stays signalled from its expiry until it is set again
// or cancelled.
class WaitableTimer : public Waitable {
 public:
  explicit WaitableTimer(bool manualReset = false);
  ~WaitableTimer() override;
  WaitableTimer(const WaitableTimer&) = delete;
  WaitableTimer& operator=(const WaitableTimer&) = delete;

  bool Valid() const;
  // First expiry dueMs from now (0: at once), then every periodMs (0: once).
  bool Set(uint32_t dueMs, uint32_t periodMs);
  bool Cancel();

#ifdef _WIN32
  void* WaitHandle() const override { return handle_; }
#else
  int WaitFd() const override { return fd_.Get(); }
#endif
  bool TryAcquire() override;

 private:
#ifdef _WIN32
  void* handle_;
#else
  void Drain();
  FileDescriptor fd_;
#endif
  bool manualReset_;
};

}  // namespace strumio::platform
