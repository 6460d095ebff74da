#include <windows.h>

#include "platform/event.h"
#include "platform/name_table.h"
#include "platform/win32_text.h"

namespace strumio::platform {

// A kernel event. A named one is the system's named object, which lives exactly while a
// handle to it is open; within the process all handles of one name share one State, so
// that they compare equal as on Linux.
struct Event::State {
  HANDLE handle = nullptr;
  std::string name;
  ~State();
};

namespace {

using Names = NameTable<Event::State>;

std::shared_ptr<Event::State> Adopt(HANDLE handle, const std::string& name) {
  if (!handle) return nullptr;
  auto state = std::make_shared<Event::State>();
  state->handle = handle;
  state->name = name;
  return state;
}

// Kernel object names are machine-wide on Windows; prefixed with the process id they
// stay the process's own, as named events are on Linux, and two processes using the same
// names (two hosts of the library, two test runs) never signal each other.
std::wstring SystemName(const std::string& name) {
  return Wide("strumio." + std::to_string(::GetCurrentProcessId()) + "." + name);
}

}  // namespace

Event::State::~State() {
  if (handle) ::CloseHandle(handle);
  Names::Instance().Forget(name);
}

Event Event::Create(bool manualReset, bool initialState, const std::string& name,
                    bool* existed) {
  if (existed) *existed = false;
  if (name.empty()) return Event(Adopt(::CreateEventW(nullptr, manualReset, initialState, nullptr), {}));

  Names& table = Names::Instance();
  std::lock_guard guard(table.lock);
  if (auto live = table.Live(name)) {
    if (existed) *existed = true;
    return Event(std::move(live));
  }
  HANDLE handle = ::CreateEventW(nullptr, manualReset, initialState, SystemName(name).c_str());
  if (handle && existed && ::GetLastError() == ERROR_ALREADY_EXISTS) *existed = true;
  auto state = Adopt(handle, name);
  if (state) table.entries[name] = state;
  return Event(std::move(state));
}

Event Event::Open(const std::string& name) {
  if (name.empty()) return Event();
  Names& table = Names::Instance();
  std::lock_guard guard(table.lock);
  if (auto live = table.Live(name)) return Event(std::move(live));
  auto state =
      Adopt(::OpenEventW(EVENT_MODIFY_STATE | SYNCHRONIZE, FALSE, SystemName(name).c_str()), name);
  if (state) table.entries[name] = state;
  return Event(std::move(state));
}

bool Event::Set() { return state_ && ::SetEvent(state_->handle); }

bool Event::Reset() { return state_ && ::ResetEvent(state_->handle); }

bool Event::IsSet() const {
  if (!state_ || ::WaitForSingleObject(state_->handle, 0) != WAIT_OBJECT_0) return false;
  // Looking took an auto-reset event's signal: give it back (setting a set manual-reset
  // event changes nothing).
  ::SetEvent(state_->handle);
  return true;
}

void* Event::WaitHandle() const { return state_ ? state_->handle : nullptr; }

// The wait took the signal already.
bool Event::TryAcquire() { return state_ != nullptr; }

}  // namespace strumio::platform
