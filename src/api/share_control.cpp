/*
 * Runs one share client on a thread of its own for the host. A start compares its arguments with
 * the saved ones: equal ones leave a running client alone, different ones stop it first, and the
 * same client object then gets the new arguments and a fresh thread. All of this lives in one
 * state behind no lock, so calls must not overlap.
 */
#include "api/share_control.h"

#include <memory>
#include <string>

#include "common/log_channels.h"
#include "common/thread.h"
#include "share/event_handler.h"

namespace strumio {

namespace {

class ShareThread : public Thread {
 public:
  explicit ShareThread(EventHandler& client) : client_(client) {}
  // Joins while client_ and this class's run() still exist, since the thread uses both.
  ~ShareThread() override { join(); }

 protected:
  int32_t run() override {
    client_.ThreadBody();
    return 0;
  }

 private:
  EventHandler& client_;
};

struct SavedArguments {
  int32_t keepAlivePeriod = 0;
  std::string directory;
  std::string userId;
  uint32_t folderSize = 0;
  uint32_t diskSize = 0;
  bool operator==(const SavedArguments&) const = default;
};

struct ShareState {
  bool firstUse = true;
  bool running = false;
  uint32_t starts = 0;
  SavedArguments saved;
  std::unique_ptr<EventHandler> client;  // created by the first start, then reused
  std::unique_ptr<ShareThread> thread;
};

ShareState& State() {
  static ShareState* state = new ShareState;  // lives until the process ends
  return *state;
}

}  // namespace

bool StartShare(int32_t keepAlivePeriod, const char* directory, const char* userId,
                uint32_t folderSize, uint32_t diskSize) {
  ShareState& state = State();
  if (state.firstUse) {
    OpenLogChannel("shareClient.log", shareLog);
    state.firstUse = false;
  }
  SLOG("开始ShareClient\n");
  // Checked before the client is touched, so a refused start leaves a running one as it was.
  if (!directory || !*directory || !userId || !*userId) {
    SLOG("StartShareClient refused: %s is missing\n",
         (!directory || !*directory) ? "the directory" : "the user id");
    return false;
  }
  SavedArguments arguments{keepAlivePeriod, directory, userId, folderSize, diskSize};
  if (state.running) {
    if (arguments == state.saved) return true;
    StopShare();
  }
  state.saved = arguments;
  if (state.client) {
    // The client takes the user id before the directory, the reverse of this function's order;
    // both are const char*, so a swap would compile unnoticed.
    state.client->SetArguments(keepAlivePeriod, userId, directory, folderSize, diskSize);
  } else {
    state.client =
        std::make_unique<EventHandler>(keepAlivePeriod, userId, directory, folderSize, diskSize);
  }
  state.client->MarkStarting();
  state.thread = std::make_unique<ShareThread>(*state.client);
  if (!state.thread->start()) {
    // No thread ever ran on this start: only the running state goes. A stop here would
    // post to the thread id of the previous run, which may name another thread by now.
    state.thread.reset();
    state.client->StartFailed();
    state.running = false;
    return false;
  }
  state.client->SetThreadId(state.thread->threadId());
  // Counts only the starts whose thread really began.
  ++state.starts;
  state.running = true;
  return true;
}

bool StopShare() {
  ShareState& state = State();
  SLOG("停止ShareClient\n");
  if (state.running) {
    // The handles are closed only after the join, when ThreadBody has returned and can no longer
    // use them.
    state.client->Stop();
    state.thread->join();
    state.thread.reset();
    state.client->CloseHandles();
    state.running = false;
  }
  state.saved = SavedArguments();
  return true;
}

bool ShareRunning() { return State().running; }
uint32_t ShareThreadStarts() { return State().starts; }

}  // namespace strumio
