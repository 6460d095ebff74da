#include "share/frag_monitor.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "common/log_channels.h"
#include "common/md5.h"
#include "common/thread.h"
#include "platform/file_io.h"
#include "platform/message_queue.h"
#include "platform/system.h"
#include "platform/wait.h"
#include "share/share_messages.h"

namespace strumio {

namespace {

constexpr uint64_t kMegabyte = 1048576;
constexpr uint64_t kFragmentSize = 2097152;
constexpr int kWakeUpMs = 5000;
constexpr int kInitDelayMs = 500;
constexpr int kPendingMs = 500;
// Names deleted as invalid, whose removal is not news to anyone; bounded.
constexpr size_t kMaxRejectedNames = 1024;
constexpr uint32_t kSettleMs = 10;
// Names remembered while their writer has them open; more than this are not tracked.
constexpr size_t kMaxPendingNames = 4096;

// What names an event in log lines: its descriptor, or on Windows its handle.
long LogId(const platform::Event& event) {
#ifdef _WIN32
  return static_cast<long>(reinterpret_cast<intptr_t>(event.WaitHandle()));
#else
  return event.WaitFd();
#endif
}

}  // namespace

bool IsFragmentName(const std::string& name) {
  if (name.size() != 32) return false;
  return std::all_of(name.begin(), name.end(),
                     [](char c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'); });
}

class CFragMonitor::Runner : public Thread {
 public:
  explicit Runner(CFragMonitor& monitor) : monitor_(monitor) {}
  ~Runner() override { join(); }
  bool ended() const { return ended_.load(); }

 protected:
  int32_t run() override {
    monitor_.ThreadBody();
    ended_.store(true);
    monitor_.endedEvent_.Set();
    return 0;
  }

 private:
  CFragMonitor& monitor_;
  std::atomic<bool> ended_{false};
};

CFragMonitor::CFragMonitor(std::string directory, uint32_t folderSizeMb, uint32_t diskSizeMb,
                           const std::atomic<bool>* clientRunning)
    : m_directory(std::move(directory)),
      folderLimit_(folderSizeMb * kMegabyte),
      diskLimit_(diskSizeMb * kMegabyte),
      clientRunning_(clientRunning),
      freeSpace_(platform::FreeDiskSpace) {}

CFragMonitor::~CFragMonitor() { Stop(); }

uint32_t CFragMonitor::ThreadId() const { return thread_ ? thread_->threadId() : 0; }

bool CFragMonitor::ThreadRunning() const { return thread_ && !thread_->ended(); }

bool CFragMonitor::Start() {
  if (thread_) return true;
  startEvent_ = platform::Event::Create(false, false);
  endedEvent_ = platform::Event::Create(true, false);
  thread_ = std::make_unique<Runner>(*this);
  if (!thread_->start()) {
    thread_.reset();
    startEvent_.Close();
    return false;
  }
  SLOG("WaitForSingleObject %ld!\n", LogId(startEvent_));
  // The thread may end before it signals (an invalid directory); its end counts as well.
  if (platform::WaitForAny({&startEvent_, &endedEvent_}, platform::kInfinite) == 0) {
    SLOG("WaitForSingleObject %ld succ!\n", LogId(startEvent_));
  }
  startEvent_.Close();
  return true;
}

void CFragMonitor::Stop() {
  if (!thread_) return;
  stopRequested_.store(true);
  platform::PostThreadMessage(thread_->threadId(), FRAG_MONITOR_STOP, 0, 0);
  thread_->join();
  thread_.reset();
  stopRequested_.store(false);
}

bool CFragMonitor::Cancelled() const {
  return stopRequested_.load() || (clientRunning_ && !clientRunning_->load());
}

void CFragMonitor::ThreadBody() {
  platform::SetCurrentThreadName("FragMonitor");
  SLOG("CFragMonitor Info: Start()!\n");
  if (m_directory.size() <= 1) {
    SLOG("CFragMonitor Error: Start m_directory is invalid!\n");
    return;
  }
  platform::MessageQueue::ForCurrentThread();
  SLOG("CFragMonitor: SetEvent %ld!\n", LogId(startEvent_));
  if (!startEvent_.Set()) {
    SLOG("CFragMonitor Error: SetEvent failed!\n");
    return;
  }
  if (!Init()) return;
  running_ = true;
  Run();
  Unhook();
}

bool CFragMonitor::Init() {
  SLOG("CFragMonitor Info: Init()!\n");
  // A short pause so a directory that was just removed and made again has settled; a stop
  // cuts it short.
  platform::WaitForAny({}, kInitDelayMs, platform::WaitOptions{true, false});
  if (Cancelled()) return false;
  platform::MakeDirectory(m_directory);
  pendingNames_.clear();
  // Watched before the scan, so that the scan's own deletions (wrong content, limits) and
  // fragments that arrive meanwhile reach the share client as well.
  const bool hooked = HookDrivers();
  std::vector<FragmentEntry> list;
  if (!ScanDirectory(list, true)) return false;
  EnforceLimits(list);
  if (!platform::PostThreadMessage(userThreadId_.load(), FRAG_SCAN_COMPLETE, 0, 0)) {
    SLOG("CFragMonitor Error: cannot post FRAG_SCAN_COMPLETE to thread %u\n", userThreadId_.load());
  }
  return hooked;
}

bool CFragMonitor::HookDrivers() {
  SLOG("CFragMonitor Info: HookDrivers()!\n");
  if (!watch_.Open(m_directory)) {
    SLOG("CFragMonitor Error: cannot watch %s, err = %d!\n", m_directory.c_str(), errno);
    return false;
  }
  return true;
}

void CFragMonitor::Unhook() { watch_.Close(); }

void CFragMonitor::Run() {
  SLOG("CFragMonitor Info: Run()!\n");
  platform::MessageQueue& queue = platform::MessageQueue::ForCurrentThread();
  while (running_) {
    // A watch that ended means the directory went away (it may be back already under a new
    // identity, which the old watch would never see).
    if (!watch_.IsOpen() || !platform::IsDirectory(m_directory)) {
      SLOG("CFragMonitor Info: The directory does not exist!\n");
      ProcessChanges();  // what the old watch still holds (the files that went with it)
      Unhook();
      if (!Init()) {
        SLOG("CFragMonitor Info: Start to monitor the directory again failed!\n");
        running_ = false;
        break;
      }
      SLOG("CFragMonitor Info: Start to monitor the directory again!\n");
    }
    // Names whose writer had them open are looked at again soon: not every writer's close
    // shows up in the watch (a temporary file linked in closes under no name).
    const int result = platform::WaitForAny({&watch_}, pendingNames_.empty() ? kWakeUpMs : kPendingMs,
                                            platform::WaitOptions{true, false});
    if (!pendingNames_.empty() && result != 0) RecheckPending();
    if (result == 0) {
      ProcessChanges();
    } else if (result == 1) {
      SLOG("CFragMonitor Info: Stop FragMonitor!\n");
      platform::Message message;
      if (queue.Peek(message, true) && message.message == FRAG_MONITOR_STOP) running_ = false;
    } else if (result == platform::kWaitTimeout) {
      continue;
    } else {
      SLOG("CFragMonitor Fatal: MsgWaitForMultipleObjects() fail!\n");
      running_ = false;
    }
  }
}

void CFragMonitor::ProcessChanges() {
  using Action = platform::DirectoryWatch::Action;
  for (const platform::DirectoryWatch::Change& change : watch_.ReadChanges()) {
    if (Cancelled()) return;
    if (change.action == Action::kDirectoryGone) return;  // the loop sets the watch up again
    if (!IsFragmentName(change.name)) continue;
    switch (change.action) {
      case Action::kRemoved:
        pendingNames_.erase(change.name);
        if (ForgetRejected(change.name)) break;  // never announced: nothing to withdraw
        SLOG("CFragMonitor Info: FragFile %s was deleted!\n", change.name.c_str());
        PostName(FRAG_DELETE, change.name);
        break;
      case Action::kRenamedNew:
        // The rename that ends the saving of a fragment.
        FileAppeared(change.name, false);
        break;
      case Action::kAdded:
        // A hard link (the cache's rename where the file system has no no-replace rename),
        // a temporary file linked in, a move from elsewhere, or a file created under its
        // final name, which may still be being written.
        FileAppeared(change.name, true);
        break;
      case Action::kModified:
        if (pendingNames_.erase(change.name) > 0) FileAppeared(change.name, true);
        break;
      case Action::kRenamedOld:
      case Action::kDirectoryGone:
        break;
    }
  }
}

void CFragMonitor::RecheckPending() {
  for (auto it = pendingNames_.begin(); it != pendingNames_.end();) {
    if (platform::OpenForWriting(m_directory + *it)) {
      ++it;
      continue;
    }
    const std::string name = *it;
    it = pendingNames_.erase(it);
    FileAppeared(name, false);
  }
}

void CFragMonitor::FileAppeared(const std::string& name, bool mayBeOpen) {
  platform::SleepMs(kSettleMs);
  if (mayBeOpen && platform::OpenForWriting(m_directory + name)) {
    if (pendingNames_.size() < kMaxPendingNames) pendingNames_.insert(name);
    return;
  }
  if (!CheckFragmentFile(name, true)) return;
  SLOG("CFragMonitor Info: Find a new file %s\n", name.c_str());
  PostName(FRAG_ADD, name);
}

void CFragMonitor::PostName(uint32_t message, const std::string& name) const {
  char* copy = ::strdup(name.c_str());  // the receiver frees it
  if (!copy) return;
  if (!platform::PostThreadMessage(userThreadId_.load(), message, 0,
                                   reinterpret_cast<intptr_t>(copy))) {
    std::free(copy);
  }
}

void CFragMonitor::DeleteInvalid(const std::string& name, const std::string& path) const {
  SLOG("CFragMonitor Info: Delete an invalid file %s\n", path.c_str());
  {
    std::lock_guard guard(rejectedLock_);
    if (rejected_.size() < kMaxRejectedNames) rejected_.insert(name);
  }
  if (!platform::RemoveFile(path)) ForgetRejected(name);
}

bool CFragMonitor::ForgetRejected(const std::string& name) const {
  std::lock_guard guard(rejectedLock_);
  return rejected_.erase(name) > 0;
}

bool CFragMonitor::CheckFragmentFile(const std::string& name, bool contentCheck,
                                     int64_t* accessTime) const {
  if (!IsFragmentName(name)) return false;
  const std::string path = m_directory + name;
  // Neither a link nor a device under a fragment's name is followed or opened blocking.
  platform::File file(path, platform::File::Mode::kReadNoFollow);
  if (!file) return false;
  const std::optional<platform::FileInfo> info = file.Info();
  if (!info || (info->regular && info->size > kFragmentSize)) {
    DeleteInvalid(name, path);
    return false;
  }
  if (!info->regular) return false;
  if (accessTime) *accessTime = info->accessTimeNs;
  if (!contentCheck) return true;
  Md5 md5;
  char buffer[65536];
  bool readError = false;
  for (;;) {
    const long n = file.Read(buffer, sizeof buffer);
    if (n < 0) readError = true;
    if (n <= 0) break;
    md5.Update(buffer, static_cast<size_t>(n));
  }
  if (readError) return false;  // unreadable now is not proof of a wrong file
  if (Md5Text(md5.Final()) != name) {
    DeleteInvalid(name, path);
    return false;
  }
  return true;
}

bool CFragMonitor::ScanDirectory(std::vector<FragmentEntry>& list, bool contentCheck) const {
  platform::DirectoryReader dir;
  if (!dir.Open(m_directory)) return true;
  bool complete = true;
  platform::DirectoryReader::Entry entry;
  while (dir.Next(entry)) {
    if (Cancelled()) {
      complete = false;
      break;
    }
    const std::string& name = entry.name;
    if (name.empty() || name[0] == '.') continue;
    if (entry.directory) {
      platform::RemoveEmptyDirectory(m_directory + name);  // only an empty one goes
      continue;
    }
    int64_t accessTime = 0;
    if (CheckFragmentFile(name, contentCheck, &accessTime)) list.push_back({name, accessTime});
  }
  return complete;
}

int CFragMonitor::EnforceLimits(const std::vector<FragmentEntry>& list) const {
  const std::optional<uint64_t> space = freeSpace_ ? freeSpace_(m_directory) : std::nullopt;
  if (!space) return 0;
  uint64_t free = *space;
  const uint64_t allowed = folderLimit_ / kFragmentSize;
  uint64_t remaining = list.size();
  if (free >= diskLimit_ && allowed >= remaining) return 0;
  std::vector<FragmentEntry> oldestFirst = list;
  std::stable_sort(oldestFirst.begin(), oldestFirst.end(),
                   [](const FragmentEntry& a, const FragmentEntry& b) {
                     return a.accessTime < b.accessTime;
                   });
  int deleted = 0;
  for (const FragmentEntry& entry : oldestFirst) {
    if (!(free < diskLimit_ || remaining > allowed)) break;
    platform::RemoveFile(m_directory + entry.name);
    free += kFragmentSize;
    --remaining;
    ++deleted;
  }
  // The watch reports each file as deleted without a cause; this says that it was ours and
  // why, as peers asking for those fragments now find nothing.
  if (deleted > 0) {
    evicted_ += static_cast<uint64_t>(deleted);
    SLOG("CFragMonitor Info: deleted %d fragments to keep the limits: %llu MB free of %llu MB "
         "to keep, %llu fragments of %llu allowed\n",
         deleted, static_cast<unsigned long long>(*space / kMegabyte),
         static_cast<unsigned long long>(diskLimit_ / kMegabyte),
         static_cast<unsigned long long>(list.size()),
         static_cast<unsigned long long>(allowed));
  }
  return deleted;
}

}  // namespace strumio
