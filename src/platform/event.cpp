#include "platform/event.h"

#include <sys/eventfd.h>

#include <cerrno>
#include <cstdint>
#include <mutex>
#include <unordered_map>

#include "platform/file_descriptor.h"

namespace strumio::platform {

struct Event::State {
  FileDescriptor fd;
  bool manualReset = true;
  std::string name;
  ~State();
};

namespace {

// Process-wide name table of weak references: the table never keeps an event alive.
struct NameTable {
  std::mutex lock;
  std::unordered_map<std::string, std::weak_ptr<Event::State>> events;
};

NameTable& Names() {
  static NameTable* table = new NameTable;  // never destroyed: handles may outlive statics
  return *table;
}

bool Readable(int fd) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, 0) == 1 && (p.revents & POLLIN);
}

}  // namespace

Event::State::~State() {
  if (name.empty()) return;
  NameTable& table = Names();
  std::lock_guard guard(table.lock);
  auto it = table.events.find(name);
  // A new event of the same name may have been created after our last handle expired.
  if (it != table.events.end() && it->second.expired()) table.events.erase(it);
}

Event Event::Create(bool manualReset, bool initialState, const std::string& name,
                    bool* existed) {
  if (existed) *existed = false;
  auto make = [&]() -> std::shared_ptr<State> {
    int fd = ::eventfd(initialState ? 1 : 0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (fd < 0) return nullptr;
    auto state = std::make_shared<State>();
    state->fd.Reset(fd);
    state->manualReset = manualReset;
    state->name = name;
    return state;
  };
  if (name.empty()) return Event(make());

  NameTable& table = Names();
  std::lock_guard guard(table.lock);
  auto& slot = table.events[name];
  if (auto live = slot.lock()) {
    if (existed) *existed = true;
    return Event(std::move(live));
  }
  auto state = make();
  if (state) slot = state;
  return Event(std::move(state));
}

Event Event::Open(const std::string& name) {
  if (name.empty()) return Event();
  NameTable& table = Names();
  std::lock_guard guard(table.lock);
  auto it = table.events.find(name);
  if (it == table.events.end()) return Event();
  return Event(it->second.lock());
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

bool Event::TryAcquire() {
  if (!state_) return false;
  if (state_->manualReset) return Readable(state_->fd.Get());
  // Reading the counter is atomic: exactly one waiter of an auto-reset event wins.
  uint64_t value;
  return ::read(state_->fd.Get(), &value, sizeof value) == sizeof value;
}

}  // namespace strumio::platform
