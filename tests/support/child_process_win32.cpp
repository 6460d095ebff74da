/*
 * Runs a program with CreateProcessW and tracks it through its process handle, with pid_ and
 * status_ alongside. Start turns the argument list into one quoted command line, merges the
 * environment and passes inheritable handles for the standard streams. Wait stores the exit code
 * once the process has ended, and Running, Stop and the destructor rely on it. The handle stays
 * open until the next Start or the destructor, because waiting, terminating and reading the exit
 * code need it.
 */
#include <windows.h>

#include <cwchar>
#include <string_view>

#include "platform/win32_text.h"
#include "support/child_process.h"

namespace strumio::test {
namespace {

// One argument as the C runtime's parser reads it back: quoted, with the backslashes
// before a quote doubled.
void AppendQuoted(std::wstring& line, const std::wstring& argument) {
  if (!line.empty()) line.push_back(L' ');
  // An empty argument must be quoted or it would vanish from the line. Backslashes alone need no
  // care, as they are literal unless a quote follows.
  if (!argument.empty() && argument.find_first_of(L" \t\"") == std::wstring::npos) {
    line += argument;
    return;
  }
  line.push_back(L'"');
  size_t backslashes = 0;
  for (wchar_t c : argument) {
    if (c == L'\\') {
      ++backslashes;
      continue;
    }
    // Before a quote, n backslashes become 2n+1, the last one escaping the quote: one backslash
    // turns into three. Before other characters they are copied unchanged.
    line.append(c == L'"' ? 2 * backslashes + 1 : backslashes, L'\\');
    backslashes = 0;
    line.push_back(c);
  }
  line.append(2 * backslashes, L'\\');
  line.push_back(L'"');
}

// The inherited environment with the given "NAME=value" entries in place of their names.
std::wstring MergedEnvironment(const std::vector<std::string>& extra) {
  // Entries each end in a null, and one more null closes the block.
  std::wstring block;
  std::vector<std::wstring> mine;
  for (const std::string& entry : extra) mine.push_back(platform::Wide(entry));
  for (const std::wstring& entry : mine) block.append(entry).push_back(L'\0');
  wchar_t* inherited = ::GetEnvironmentStringsW();
  for (const wchar_t* entry = inherited; entry != nullptr && *entry != L'\0';
       entry += std::wcslen(entry) + 1) {
    const std::wstring_view text(entry);
    // The search starts at 1 because Windows keeps entries such as "=C:=C:\dir", whose names begin
    // with an equals sign.
    const std::wstring_view name = text.substr(0, text.find(L'=', 1));
    bool replaced = false;
    for (const std::wstring& m : mine) replaced |= m.compare(0, m.find(L'='), name) == 0;
    if (!replaced) block.append(text).push_back(L'\0');
  }
  if (inherited != nullptr) ::FreeEnvironmentStringsW(inherited);
  block.push_back(L'\0');
  return block;
}

}  // namespace

ChildProcess::~ChildProcess() {
  Stop();
  // Stop needs the handle, so it is closed afterwards.
  if (process_ != nullptr) ::CloseHandle(process_);
}

bool ChildProcess::Start(const std::vector<std::string>& argv, const Options& options,
                         std::string* error) {
  auto fail = [&](std::string why) {
    if (error != nullptr) *error = std::move(why);
    return false;
  };
  if (pid_ > 0 && !status_) return fail("already running");
  // This handle belongs to an earlier child that has already been seen to end.
  if (process_ != nullptr) ::CloseHandle(process_);
  process_ = nullptr;
  pid_ = -1;
  status_.reset();
  if (argv.empty()) return fail("no program");
  std::wstring line;
  for (const std::string& argument : argv) AppendQuoted(line, platform::Wide(argument));
  std::wstring environment;
  // Left empty when there are no extra entries; CreateProcessW then gets a null pointer and the
  // child inherits the parent's environment.
  if (!options.environment.empty()) environment = MergedEnvironment(options.environment);

  // The child can use these handles only if they are marked inheritable and CreateProcessW is told
  // to inherit.
  SECURITY_ATTRIBUTES inheritable{sizeof inheritable, nullptr, TRUE};
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  HANDLE input = ::CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                               &inheritable, OPEN_EXISTING, 0, nullptr);
  HANDLE output = INVALID_HANDLE_VALUE;
  if (!options.outputPath.empty()) {
    output =
        ::CreateFileW(platform::Wide(options.outputPath).c_str(), GENERIC_WRITE,
                      FILE_SHARE_READ | FILE_SHARE_WRITE, &inheritable, CREATE_ALWAYS, 0, nullptr);
    if (output == INVALID_HANDLE_VALUE) {
      if (input != INVALID_HANDLE_VALUE) ::CloseHandle(input);
      return fail(options.outputPath + ": cannot be created");
    }
  }
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = input;
  startup.hStdOutput = output != INVALID_HANDLE_VALUE ? output : ::GetStdHandle(STD_OUTPUT_HANDLE);
  startup.hStdError = output != INVALID_HANDLE_VALUE ? output : ::GetStdHandle(STD_ERROR_HANDLE);
  PROCESS_INFORMATION created{};
  // CreateProcessW may write to the command line, so it gets the string's own mutable buffer. The
  // program path is passed separately, so it is not searched for in PATH.
  const BOOL started = ::CreateProcessW(platform::Wide(argv[0]).c_str(), line.data(), nullptr,
                                        nullptr, TRUE, CREATE_UNICODE_ENVIRONMENT,
                                        environment.empty() ? nullptr : environment.data(), nullptr,
                                        &startup, &created);
  // Read before the CloseHandle calls, which could overwrite it.
  const DWORD code = ::GetLastError();
  if (input != INVALID_HANDLE_VALUE) ::CloseHandle(input);
  // The child holds its own inherited copies, so the parent's can be closed whether or not the
  // start succeeded.
  if (output != INVALID_HANDLE_VALUE) ::CloseHandle(output);
  if (!started) return fail(argv[0] + ": cannot be started (error " + std::to_string(code) + ")");
  ::CloseHandle(created.hThread);
  // While this handle is open the exit code stays readable, even after the process has ended.
  process_ = created.hProcess;
  pid_ = static_cast<pid_t>(created.dwProcessId);
  return true;
}

bool ChildProcess::Running() {
  return pid_ > 0 && !Wait(std::chrono::milliseconds(0));
}

std::optional<int> ChildProcess::Wait(std::chrono::milliseconds timeout) {
  if (process_ == nullptr || status_) return status_;
  const DWORD waited = ::WaitForSingleObject(process_, static_cast<DWORD>(timeout.count()));
  if (waited == WAIT_TIMEOUT) return std::nullopt;
  DWORD code = 0;
  // A failed wait or an unreadable exit code is stored as -1, which also ends later waiting.
  status_ = waited == WAIT_OBJECT_0 && ::GetExitCodeProcess(process_, &code)
                ? static_cast<int>(code)
                : -1;
  return status_;
}

int ChildProcess::Stop(int /*signal*/, std::chrono::milliseconds /*grace*/) {
  if (process_ == nullptr) return -1;
  if (!Wait(std::chrono::milliseconds(0))) {
    ::TerminateProcess(process_, 1);
    // TerminateProcess returns before the process is gone; this wait collects the status, which is
    // then the 1 given above.
    Wait(std::chrono::seconds(30));
  }
  return status_.value_or(-1);
}

// The exit code itself is the status.
std::optional<int> ExitCodeOf(int status) {
  return status;
}

}  // namespace strumio::test
