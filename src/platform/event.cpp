/*
 * Implements events on Linux eventfd counters, where a counter above zero means signalled. Handles
 * to one event share a State that owns the descriptor, so a signal set through one copy shows in
 * the others. Named events are found and added in a shared table under its lock. Set adds to the
 * counter, while Reset and an auto-reset TryAcquire drain it.
 */
#include "platform/event.h"

#include <sys/eventfd.h>

#include <cerrno>
#include <cstdint>

#include "platform/file_descriptor.h"
#include "platform/name_table.h"

namespace strumio::platform {

struct Event::State {
  FileDescriptor fd;
  bool manualReset = true;
  std::string name;
  ~State();
};

namespace {

using Names = NameTable<Event::State>;

bool Readable(int fd) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, 0) == 1 && (p.revents & POLLIN);
}

}  // namespace

Event::State::~State() { Names::Instance().Forget(name); }

Event Event::Create(bool manualReset, bool initialState, const std::string& name,
                    bool* existed) {
  if (existed) *existed = false;
  auto make = [&]() -> std::shared_ptr<State> {
    // Non-blocking, so that reading a clear event returns EAGAIN at once and does not wait for a
    // signal.
    int fd = ::eventfd(initialState ? 1 : 0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (fd < 0) return nullptr;
    auto state = std::make_shared<State>();
    state->fd.Reset(fd);
    state->manualReset = manualReset;
    state->name = name;
    return state;
  };
  if (name.empty()) return Event(make());

  Names& table = Names::Instance();
  // Held from the lookup to the insertion; otherwise two threads creating one name could each make
  // a separate event.
  std::lock_guard guard(table.lock);
  if (auto live = table.Live(name)) {
    if (existed) *existed = true;
    return Event(std::move(live));
  }
  auto state = make();
  if (state) table.entries[name] = state;
  return Event(std::move(state));
}

Event Event::Open(const std::string& name) {
  if (name.empty()) return Event();
  Names& table = Names::Instance();
  std::lock_guard guard(table.lock);
  return Event(table.Live(name));
}

bool Event::Set() {
  if (!state_) return false;
  uint64_t one = 1;
  // A counter already at its maximum is still signalled; EAGAIN cannot lose a signal.
  return ::write(state_->fd.Get(), &one, sizeof one) == sizeof one || errno == EAGAIN;
}

bool Event::Reset() {
  if (!state_) return false;
  uint64_t value;
  return ::read(state_->fd.Get(), &value, sizeof value) == sizeof value || errno == EAGAIN;
}

bool Event::IsSet() const { return state_ && Readable(state_->fd.Get()); }

int Event::WaitFd() const { return state_ ? state_->fd.Get() : -1; }

// Signals do not queue up: two Set calls leave the counter at 2, one auto-reset read takes it to
// 0, and the next TryAcquire returns false. A manual-reset event is only polled, so it stays
// signalled for other waiters.
bool Event::TryAcquire() {
  if (!state_) return false;
  if (state_->manualReset) return Readable(state_->fd.Get());
  // Reading the counter is atomic: exactly one waiter of an auto-reset event wins.
  uint64_t value;
  return ::read(state_->fd.Get(), &value, sizeof value) == sizeof value;
}

}  // namespace strumio::platform
