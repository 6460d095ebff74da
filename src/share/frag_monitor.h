#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include "platform/directory_watch.h"
#include "platform/event.h"

namespace strumio {

// Keeps the share client's picture of the fragment cache current and the cache within its
// limits, on a thread of its own. Only final fragment names (32 upper-case hexadecimal
// digits, no extension) are its business: files being written under any other name are
// never checked, deleted or announced.
class CFragMonitor {
 public:
  struct FragmentEntry {
    std::string name;     // without the directory
    int64_t accessTime;   // last access, nanoseconds since 1970
  };
  using FreeSpaceQuery = std::function<std::optional<uint64_t>(const std::string&)>;

  // directory ends in '/'; the limits are in MB. clientRunning, when given, is the share
  // client's running flag: scans give up as soon as it is cleared, so a stop never waits
  // for a long scan.
  CFragMonitor(std::string directory, uint32_t folderSizeMb, uint32_t diskSizeMb,
               const std::atomic<bool>* clientRunning = nullptr);
  ~CFragMonitor();  // Stop()
  CFragMonitor(const CFragMonitor&) = delete;
  CFragMonitor& operator=(const CFragMonitor&) = delete;

  // The thread that receives FRAG_SCAN_COMPLETE, FRAG_ADD and FRAG_DELETE; set before Start.
  void SetUserThreadId(uint32_t threadId) { userThreadId_ = threadId; }
  // Replaces the free-space query (tests).
  void SetFreeSpaceQuery(FreeSpaceQuery query) { freeSpace_ = std::move(query); }

  // Starts the monitor thread and returns once it has its message queue, or once it ended
  // without getting that far. False only when no thread could be created.
  bool Start();
  uint32_t ThreadId() const;
  // Whether the monitor thread was started and has not ended.
  bool ThreadRunning() const;
  // Posts FRAG_MONITOR_STOP, cuts a scan in progress short and waits for the thread.
  void Stop();

  // The valid fragment files of the directory, in directory order; with the content check
  // files whose MD5 differs from their name are deleted. Empty subdirectories are removed.
  // False when the scan was cut short by a stop (list then holds what was found so far).
  bool ScanDirectory(std::vector<FragmentEntry>& list, bool contentCheck) const;
  // Deletes the least recently accessed fragments of list while the folder holds more than
  // its limit or the disk has less free space than its limit. The number deleted.
  int EnforceLimits(const std::vector<FragmentEntry>& list) const;
  // Fragments EnforceLimits deleted since creation, on any thread.
  uint64_t Evicted() const { return evicted_.load(); }
  // Whether the file is a fragment that may be announced. Files too large, or (with the
  // content check) whose MD5 differs from their name, are deleted. accessTime, when given,
  // receives the file's last access time.
  bool CheckFragmentFile(const std::string& name, bool contentCheck,
                         int64_t* accessTime = nullptr) const;

  const std::string& Directory() const { return m_directory; }

 private:
  class Runner;
  void ThreadBody();
  bool Init();
  bool HookDrivers();
  void Unhook();
  void Run();
  void ProcessChanges();
  void FileAppeared(const std::string& name, bool mayBeOpen);
  void RecheckPending();
  void DeleteInvalid(const std::string& name, const std::string& path) const;
  bool ForgetRejected(const std::string& name) const;
  bool Cancelled() const;
  void PostName(uint32_t message, const std::string& name) const;

  std::string m_directory;
  uint64_t folderLimit_;
  uint64_t diskLimit_;
  const std::atomic<bool>* clientRunning_;
  std::atomic<uint32_t> userThreadId_{0};
  std::atomic<bool> stopRequested_{false};
  bool running_ = false;  // monitor thread only
  platform::Event startEvent_;
  platform::Event endedEvent_;
  platform::DirectoryWatch watch_;
  // Final names that appeared while a writer still had them open; checked when it closes.
  std::unordered_set<std::string> pendingNames_;
  // Names this monitor deleted as invalid (any thread may scan), so that their removal is
  // not announced.
  mutable std::mutex rejectedLock_;
  mutable std::unordered_set<std::string> rejected_;
  FreeSpaceQuery freeSpace_;
  mutable std::atomic<uint64_t> evicted_{0};
  std::unique_ptr<Runner> thread_;
};

// Whether name is a final fragment name: 32 upper-case hexadecimal digits.
bool IsFragmentName(const std::string& name);

}  // namespace strumio
