#pragma once

#include <memory>
#include <string>

#include "platform/waitable.h"

namespace strumio::platform {

// A manual- or auto-reset event, optionally named. Copies are further handles to the same
// event. A named event lives while any handle to it is open: opening a name whose last
// handle has been closed fails, as it does for a kernel object.
class Event : public Waitable {
 public:
  // An empty handle (Valid() false).
  Event() = default;

  // Creates an event. With a name that already names a live event, that event is returned
  // (its reset mode and state stay as they are) and *existed, when given, is set.
  static Event Create(bool manualReset, bool initialState, const std::string& name = {},
                      bool* existed = nullptr);
  // Opens a live named event; an empty handle when no handle to that name is open.
  static Event Open(const std::string& name);

  bool Valid() const { return state_ != nullptr; }
  explicit operator bool() const { return Valid(); }
  void Close() { state_.reset(); }

  bool Set();
  bool Reset();
  // Whether the event is signalled now, without taking the signal.
  bool IsSet() const;

#ifdef _WIN32
  void* WaitHandle() const override;
#else
  int WaitFd() const override;
#endif
  bool TryAcquire() override;

  bool operator==(const Event& other) const { return state_ == other.state_; }

  struct State;  // shared by all handles of one event

 private:
  explicit Event(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
};

}  // namespace strumio::platform
