#pragma once

#include <cstdint>

#include "platform/file_descriptor.h"
#include "platform/waitable.h"

namespace strumio::platform {

// A timer waited on as an object. An auto-reset timer's signal is taken by the wait that
// reports it; a manual-reset timer stays signalled from its expiry until it is set again
// or cancelled.
class WaitableTimer : public Waitable {
 public:
  explicit WaitableTimer(bool manualReset = false);

  bool Valid() const { return fd_.Valid(); }
  // First expiry dueMs from now (0: at once), then every periodMs (0: once).
  bool Set(uint32_t dueMs, uint32_t periodMs);
  bool Cancel();

  int WaitFd() const override { return fd_.Get(); }
  bool TryAcquire() override;

 private:
  void Drain();
  FileDescriptor fd_;
  bool manualReset_;
};

}  // namespace strumio::platform
