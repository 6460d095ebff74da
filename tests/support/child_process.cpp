/*
 * Runs a program with fork and execve and tracks it through pid_ and status_. Start prepares the
 * argument and environment arrays in the parent, then ExecChild sets up the child and replaces it
 * with the program. Wait polls waitpid and stores the status once the child has been reaped;
 * Running, Stop and the destructor go through it, so they agree on whether the child has ended.
 */
#include "support/child_process.h"

#include <fcntl.h>
#include <grp.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

extern char** environ;

namespace strumio::test {
namespace {

// The pointers refer into texts, which must outlive them and stay unmodified. execve finds the end
// of the array by the trailing null.
std::vector<char*> Pointers(std::vector<std::string>& texts) {
  std::vector<char*> pointers;
  for (std::string& text : texts) pointers.push_back(text.data());
  pointers.push_back(nullptr);
  return pointers;
}

std::vector<std::string> MergedEnvironment(const std::vector<std::string>& extra) {
  std::vector<std::string> merged = extra;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string_view text(*entry);
    const std::string_view name = text.substr(0, text.find('='));
    bool replaced = false;
    for (const std::string& mine : extra) {
      // Compares whole names: an extra "PATH=/x" drops the inherited "PATH=/bin", while
      // "PATHEXT=1" stays.
      if (mine.compare(0, mine.find('='), name) == 0) replaced = true;
    }
    if (!replaced) merged.emplace_back(text);
  }
  return merged;
}

// Between fork and exec only async-signal-safe calls are allowed.
[[noreturn]] void ExecChild(pid_t parent, char** argv, char** envp, const char* outputPath,
                            const ChildProcess::Options& options) {
  prctl(PR_SET_PDEATHSIG, SIGKILL);
  // If the parent died before prctl took effect, no death signal will come; the changed parent PID
  // reveals that.
  if (getppid() != parent) _exit(127);
  // Blocked and ignored signals survive execve, so the test's own settings would otherwise reach
  // the program.
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
  signal(SIGPIPE, SIG_DFL);
  const int input = open("/dev/null", O_RDONLY);
  if (input >= 0) dup2(input, STDIN_FILENO);
  if (outputPath != nullptr) {
    const int output = open(outputPath, O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (output < 0) _exit(127);
    dup2(output, STDOUT_FILENO);
    dup2(output, STDERR_FILENO);
  }
  // Groups go first, since after giving up root the process may no longer change them.
  if (options.gid && (setgroups(0, nullptr) != 0 || setgid(*options.gid) != 0)) _exit(127);
  if (options.uid && setuid(*options.uid) != 0) _exit(127);
  // A change of user clears it.
  prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (getppid() != parent) _exit(127);
  execve(argv[0], argv, envp);
  // Reached when execve fails. Start has already returned true by then, so the caller sees this as
  // exit code 127.
  _exit(127);
}

}  // namespace

ChildProcess::~ChildProcess() {
  Stop();
}

bool ChildProcess::Start(const std::vector<std::string>& argv, const Options& options,
                         std::string* error) {
  auto fail = [&](std::string why) {
    if (error != nullptr) *error = std::move(why);
    return false;
  };
  // A child that has ended but has not been seen by Wait still counts as running here.
  if (pid_ > 0 && !status_) return fail("already running");
  pid_ = -1;
  status_.reset();
  if (argv.empty()) return fail("no program");
  // Checked before the fork because here the reason can still be reported as text.
  if (::access(argv[0].c_str(), X_OK) != 0) return fail(argv[0] + ": " + std::strerror(errno));
  std::vector<std::string> arguments = argv;
  std::vector<std::string> environment = MergedEnvironment(options.environment);
  std::vector<char*> argvPointers = Pointers(arguments);
  std::vector<char*> envPointers = Pointers(environment);
  const char* output = options.outputPath.empty() ? nullptr : options.outputPath.c_str();
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid < 0) return fail(std::string("fork: ") + std::strerror(errno));
  if (pid == 0) ExecChild(parent, argvPointers.data(), envPointers.data(), output, options);
  pid_ = pid;
  return true;
}

bool ChildProcess::Running() {
  return pid_ > 0 && !Wait(std::chrono::milliseconds(0));
}

std::optional<int> ChildProcess::Wait(std::chrono::milliseconds timeout) {
  if (pid_ <= 0 || status_) return status_;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    int status = 0;
    const pid_t done = ::waitpid(pid_, &status, WNOHANG);
    // A failure other than an interruption is stored as -1, so later calls return at once instead
    // of asking again.
    if (done == pid_ || (done < 0 && errno != EINTR)) {
      status_ = done == pid_ ? status : -1;
      return status_;
    }
    // Tested after waitpid, so a zero timeout still checks the child once.
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

std::optional<int> ExitCodeOf(int status) {
  if (!WIFEXITED(status)) return std::nullopt;
  return WEXITSTATUS(status);
}

int ChildProcess::Stop(int signal, std::chrono::milliseconds grace) {
  if (pid_ <= 0) return -1;
  // Reaping first means no signal goes to a PID that the system may have given to another process.
  if (!Wait(std::chrono::milliseconds(0))) {
    ::kill(pid_, signal);
    if (!Wait(grace)) {
      ::kill(pid_, SIGKILL);
      Wait(std::chrono::seconds(30));
    }
  }
  return status_.value_or(-1);
}

}  // namespace strumio::test
