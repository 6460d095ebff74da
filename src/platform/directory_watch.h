#pragma once

#include <string>
#include <vector>

#ifndef _WIN32
#include "platform/file_descriptor.h"
#endif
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
  ~DirectoryWatch() override;
  DirectoryWatch(const DirectoryWatch&) = delete;
  DirectoryWatch& operator=(const DirectoryWatch&) = delete;
  // Starts watching; false (errno, on Windows the last error, set) when the directory
  // cannot be watched.
  bool Open(const std::string& directory);
  void Close();
  bool IsOpen() const;

  // The changes queued so far, without waiting; empty when there are none.
  std::vector<Change> ReadChanges();

#ifdef _WIN32
  void* WaitHandle() const override;
#else
  int WaitFd() const override { return fd_.Get(); }
#endif
  bool TryAcquire() override { return true; }

 private:
#ifdef _WIN32
  struct Pending;  // the directory handle and its read in flight
  bool Read();
  Pending* pending_ = nullptr;
#else
  FileDescriptor fd_;
  int watch_ = -1;
#endif
};

#ifdef _WIN32
// The changes in count bytes of FILE_NOTIFY_INFORMATION records as ReadDirectoryChangesW
// leaves them; a record that does not fit in count ends the walk.
std::vector<DirectoryWatch::Change> ParseNotifyRecords(const void* records, size_t count);
#endif

}  // namespace strumio::platform
