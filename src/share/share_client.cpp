/*
 * Runs the sharing service's thread as a message loop that lasts until it is told to stop. The
 * running flag ends the loop, the STOP message wakes it from its wait, and the lock held for the
 * whole run lets the stopping thread wait for its end.
 */
#include "share/share_client.h"

#include "common/log_channels.h"
#include "platform/message_queue.h"
#include "platform/system.h"
#include "platform/wait.h"

namespace strumio {

ShareClient::ShareClient(int32_t keepAlivePeriod, std::string userId, std::string directory,
                         uint32_t folderSize, uint32_t diskSize) {
  SetArguments(keepAlivePeriod, std::move(userId), std::move(directory), folderSize, diskSize);
}

// Takes no lock, and the thread reads these fields during its run, so call it only while no run is
// in progress.
void ShareClient::SetArguments(int32_t keepAlivePeriod, std::string userId,
                               std::string directory, uint32_t folderSize, uint32_t diskSize) {
  keepAlivePeriod_ = keepAlivePeriod;
  userId_ = std::move(userId);
  directory_ = std::move(directory);
  folderSize_ = folderSize;
  diskSize_ = diskSize;
}

void ShareClient::ThreadBody() {
  std::lock_guard guard(shareLock_);
  platform::SetCurrentThreadName("ShareClient");
  SLOG("EventHandler Info: EventHandler starting...\n");
  SLOG("EventHandler Info: KeepAlivePeriod=%d\n", keepAlivePeriod_);
  SLOG("EventHandler Info: UserID=%s\n", userId_.c_str());
  SLOG("EventHandler Info: Directory=%s\n", directory_.c_str());
  SLOG("EventHandler Info: FolderSize=%d\n", static_cast<int>(folderSize_));
  SLOG("EventHandler Info: DiskSize=%d\n", static_cast<int>(diskSize_));
  // The queue must exist before running is checked: a stop that found no queue has
  // cleared running already and is seen below.
  platform::MessageQueue& queue = platform::MessageQueue::ForCurrentThread();
  while (running_.load()) {
    int result = platform::WaitForAny({}, platform::kInfinite, platform::WaitOptions{true, false});
    if (result == platform::kWaitFailed) {
      SLOG("EventHandler Fatal: MsgWaitForMultipleObjects() fail!\n");
      running_.store(false);
      break;
    }
    platform::Message message;
    while (queue.Peek(message, true)) {
      if (message.message == STOP) {
        SLOG("EventHandler Info: receive message STOP !\n");
        running_.store(false);
        // Leaves only the inner loop; the cleared flag then ends the outer one.
        break;
      }
    }
  }
}

void ShareClient::Stop() {
  if (!running_.load()) return;
  SLOG("EventHandler Info: stop the EventHandler\n");
  running_.store(false);
  // The wait has no timeout, so clearing the flag alone would not wake the thread.
  platform::PostThreadMessage(threadId_.load(), STOP, 0, 0);
  // Blocks until ThreadBody releases the lock, so Stop must not be called on the share thread
  // itself.
  std::lock_guard wait(shareLock_);
}

void ShareClient::CloseHandles() {}

}  // namespace strumio
