#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

namespace strumio::platform {

// Process-wide table of named objects by weak reference: the table never keeps one alive,
// so a name lives exactly while a handle to its object does.
template <typename State>
struct NameTable {
  std::mutex lock;
  std::unordered_map<std::string, std::weak_ptr<State>> entries;

  static NameTable& Instance() {
    static NameTable* table = new NameTable;  // never destroyed: handles may outlive statics
    return *table;
  }

  // From the destructor of a named object: drops the name, unless a new object of the
  // same name was made after the last handle expired.
  void Forget(const std::string& name) {
    if (name.empty()) return;
    std::lock_guard guard(lock);
    auto it = entries.find(name);
    if (it != entries.end() && it->second.expired()) entries.erase(it);
  }

  // The live object of that name, or null.
  std::shared_ptr<State> Live(const std::string& name) {
    auto it = entries.find(name);
    return it == entries.end() ? nullptr : it->second.lock();
  }
};

}  // namespace strumio::platform
