#pragma once

#include <string>
#include <vector>

#include "platform/file_descriptor.h"
#include "platform/waitable.h"

namespace strumio::platform {

// Watches the file names of one directory (not its subdirectories).
class DirectoryWatch : public Waitable {
 public:
  enum class Action {
    kAdded,        // created, or moved in from elsewhere
    kRemoved,      // deleted, or moved out
    kRenamedOld,   // the old name of a rename inside the directory
    kRenamedNew,   // the new name of a rename inside the directory
    kModified,     // written and closed
    kDirectoryGone // the directory itself was deleted or moved; the watch has ended
  };
  struct Change {
    Action action;
    std::string name;
  };

  DirectoryWatch() = default;
  // Starts watching; false (errno set) when the directory cannot be watched.
  bool Open(const std::string& directory);
  void Close();
  bool IsOpen() const { return fd_.Valid() && watch_ >= 0; }

  // The changes queued so far, without waiting; empty when there are none.
  std::vector<Change> ReadChanges();

  int WaitFd() const override { return fd_.Get(); }
  bool TryAcquire() override { return true; }

 private:
  FileDescriptor fd_;
  int watch_ = -1;
};

}  // namespace strumio::platform
