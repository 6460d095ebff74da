/*
 * Turns the inotify events of one directory into a list of changes. Open creates a non-blocking
 * descriptor with a single watch, and ReadChanges drains it, joining the two halves of a rename by
 * their cookie. When the directory itself goes, ReadChanges reports that last and closes the
 * watch, so Open is needed before more changes can come.
 */
#include "platform/directory_watch.h"

#include <sys/inotify.h>

#include <cstring>
#include <unordered_map>

namespace strumio::platform {

DirectoryWatch::~DirectoryWatch() = default;

bool DirectoryWatch::IsOpen() const { return fd_.Valid() && watch_ >= 0; }

bool DirectoryWatch::Open(const std::string& directory) {
  Close();
  fd_.Reset(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
  if (!fd_) return false;
  constexpr uint32_t kMask = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO |
                             IN_CLOSE_WRITE | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;
  watch_ = ::inotify_add_watch(fd_.Get(), directory.c_str(), kMask);
  if (watch_ < 0) {
    fd_.Reset();
    return false;
  }
  return true;
}

void DirectoryWatch::Close() {
  fd_.Reset();
  watch_ = -1;
}

std::vector<DirectoryWatch::Change> DirectoryWatch::ReadChanges() {
  std::vector<Change> changes;
  if (!fd_) return changes;
  // The two halves of a rename share a cookie; a half without its partner is a move
  // across the directory's border.
  std::unordered_map<uint32_t, size_t> pendingFrom;
  alignas(inotify_event) char buffer[16384];
  for (;;) {
    ssize_t n = ::read(fd_.Get(), buffer, sizeof buffer);
    // The descriptor does not block, so an empty queue ends the loop here with an error from read.
    if (n <= 0) break;
    for (ssize_t at = 0; at + static_cast<ssize_t>(sizeof(inotify_event)) <= n;) {
      inotify_event event;
      std::memcpy(&event, buffer + at, sizeof event);
      const ssize_t size = static_cast<ssize_t>(sizeof event + event.len);
      if (at + size > n) break;
      std::string name;
      // The kernel pads the name with null bytes and len includes them, so strnlen finds the real
      // end.
      if (event.len > 0) name.assign(buffer + at + sizeof event, strnlen(buffer + at + sizeof event, event.len));
      at += size;

      // Tested before the IN_ISDIR filter below, which could otherwise drop an event about the
      // watched directory itself.
      if (event.mask & (IN_DELETE_SELF | IN_MOVE_SELF | IN_IGNORED)) {
        changes.push_back({Action::kDirectoryGone, {}});
        Close();
        return changes;
      }
      if (event.mask & IN_ISDIR) continue;
      if (event.mask & IN_CREATE) changes.push_back({Action::kAdded, name});
      if (event.mask & IN_DELETE) changes.push_back({Action::kRemoved, name});
      if (event.mask & IN_CLOSE_WRITE) changes.push_back({Action::kModified, name});
      if (event.mask & IN_MOVED_FROM) {
        // An index is kept rather than a pointer, since later push_back calls may move the
        // elements.
        pendingFrom[event.cookie] = changes.size();
        changes.push_back({Action::kRemoved, name});
      }
      if (event.mask & IN_MOVED_TO) {
        auto from = pendingFrom.find(event.cookie);
        if (from == pendingFrom.end()) {
          changes.push_back({Action::kAdded, name});
        } else {
          // The entry was listed as kRemoved until its partner came: a rename of a to b ends as
          // kRenamedOld a, kRenamedNew b.
          changes[from->second].action = Action::kRenamedOld;
          changes.push_back({Action::kRenamedNew, name});
          pendingFrom.erase(from);
        }
      }
    }
  }
  return changes;
}

}  // namespace strumio::platform
