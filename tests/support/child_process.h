#pragma once

#include <sys/types.h>

#include <chrono>
#include <csignal>
#include <optional>
#include <string>
#include <vector>

namespace strumio::test {

// One program run as a child process, ended by its own PID when the owner goes away.
// The child also gets SIGKILL when the thread that started it ends (so a test killed by
// its time-out leaves no server behind): start children from the test's own thread.
class ChildProcess {
 public:
  struct Options {
    // stdout and stderr of the child go to this file (created or truncated) when set,
    // otherwise they are the parent's. stdin is always /dev/null.
    std::string outputPath;
    // "NAME=value" entries added to the inherited environment, replacing the same names.
    std::vector<std::string> environment;
#ifndef _WIN32
    // Runs the child as this user and group (no supplementary groups) when set, for
    // servers that refuse to run as root.
    std::optional<uid_t> uid;
    std::optional<gid_t> gid;
#endif
  };

  ChildProcess() = default;
  ~ChildProcess();  // Stop()
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  // Runs argv[0] (a path, not looked up in PATH) with argv. False, with the reason in
  // *error when given, if the program cannot be started. A new run may start once the
  // last one has ended.
  bool Start(const std::vector<std::string>& argv, const Options& options,
             std::string* error = nullptr);
  bool Start(const std::vector<std::string>& argv) { return Start(argv, Options{}); }

  pid_t Pid() const { return pid_; }
  // True while the child has been started and has not been seen to end.
  bool Running();
  // Waits up to timeout for the child to end: its wait status (see ExitCodeOf), or nothing
  // while it still runs.
  std::optional<int> Wait(std::chrono::milliseconds timeout);
  // Sends signal, waits up to grace, then SIGKILL; returns the wait status (-1 when there
  // was no child). Does nothing more once the child has ended. Windows has no signals:
  // there the child is terminated at once.
  int Stop(int signal = SIGTERM, std::chrono::milliseconds grace = std::chrono::seconds(5));

 private:
  pid_t pid_ = -1;
  std::optional<int> status_;
#ifdef _WIN32
  void* process_ = nullptr;  // the child's process handle
#endif
};

// The code the child gave exit or main's return from a wait status; nothing when it did
// not end that way (a signal ended it).
std::optional<int> ExitCodeOf(int status);

}  // namespace strumio::test
