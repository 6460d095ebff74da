#include <windows.h>
#include <shellapi.h>

#include <atomic>
#include <cstring>

#include "host_system.h"
#include "platform/win32_text.h"

namespace strumio::tool {

using platform::Narrow;
using platform::Wide;

std::vector<std::string> CommandLineWords(int, char**) {
  std::vector<std::string> words;
  int count = 0;
  wchar_t** wide = ::CommandLineToArgvW(::GetCommandLineW(), &count);
  for (int i = 0; wide && i < count; ++i) words.push_back(Narrow(wide[i]));
  if (wide) ::LocalFree(wide);
  return words;
}

// The system allocates the message, hence the LocalFree. Its closing full stop and line break are
// stripped so the text fits inside a longer line; a code without a message gives "error 12345".
std::string ErrorText(int code) {
  wchar_t* text = nullptr;
  const DWORD length = ::FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, static_cast<DWORD>(code), 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
  std::string result = length ? Narrow(std::wstring(text, length)) : "error " + std::to_string(code);
  if (text) ::LocalFree(text);
  while (!result.empty() && (result.back() == '\n' || result.back() == '\r' || result.back() == '.'))
    result.pop_back();
  return result;
}

std::string DefaultLibraryPath() {
  std::wstring path(MAX_PATH, L'\0');
  for (;;) {
    const DWORD length =
        ::GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
    // A path that does not fit is cut and the returned length equals the buffer size, so only a
    // smaller length proves the path whole. Otherwise the buffer doubles and the call is repeated.
    if (length < path.size()) {
      path.resize(length);
      break;
    }
    path.resize(path.size() * 2);
  }
  path.resize(path.find_last_of(L"\\/") + 1);
  return Narrow(path) + "strumio.dll";
}

namespace {

// The armed thread's own handle; waiting on it sees the thread's real end.
std::atomic<HANDLE> watchedThread{nullptr};

}  // namespace

void ThreadEndWatch::Arm() {
  HANDLE thread = nullptr;
  // GetCurrentThread returns a pseudo handle that means whichever thread uses it. Only a duplicate
  // lets another thread wait for this one.
  if (::DuplicateHandle(::GetCurrentProcess(), ::GetCurrentThread(), ::GetCurrentProcess(),
                        &thread, SYNCHRONIZE, FALSE, 0))
    watchedThread.store(thread);
}

void ThreadEndWatch::Reset() {
  if (HANDLE thread = watchedThread.exchange(nullptr)) ::CloseHandle(thread);
}

bool ThreadEndWatch::Wait(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  // The end-of-body call has come, so the handle is stored; only its store may lag.
  HANDLE thread = nullptr;
  // Polling and the wait below share one deadline: with a timeout of 500 ms, 20 ms spent here
  // leaves 480 ms for the thread to end.
  while (!(thread = watchedThread.load()) && std::chrono::steady_clock::now() < deadline)
    ::Sleep(1);
  if (!thread) return false;
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
      deadline - std::chrono::steady_clock::now());
  return ::WaitForSingleObject(thread, static_cast<DWORD>(left.count() > 0 ? left.count() : 0)) ==
         WAIT_OBJECT_0;
}

std::filesystem::path PathOf(const std::string& text) { return Wide(text); }
std::string TextOf(const std::filesystem::path& path) { return Narrow(path.wstring()); }

std::optional<std::string> LibraryPathText(const std::string& text) {
  const std::wstring wide = Wide(text);
  if (wide.empty()) return std::string();
  BOOL lossy = FALSE;
  const int length = ::WideCharToMultiByte(CP_ACP, WC_NO_BEST_FIT_CHARS, wide.data(),
                                           static_cast<int>(wide.size()), nullptr, 0, nullptr,
                                           &lossy);
  if (length <= 0 || lossy) return std::nullopt;
  std::string out(static_cast<size_t>(length), '\0');
  ::WideCharToMultiByte(CP_ACP, WC_NO_BEST_FIT_CHARS, wide.data(), static_cast<int>(wide.size()),
                        out.data(), length, nullptr, nullptr);
  return out;
}

std::string HostName() {
  wchar_t name[MAX_COMPUTERNAME_LENGTH + 1] = {};
  DWORD size = MAX_COMPUTERNAME_LENGTH + 1;
  return ::GetComputerNameW(name, &size) ? Narrow(name) : std::string();
}

namespace {

// The part file an interrupt leaves for a later -c: only the message is written here.
std::atomic<bool> partOpen{false};
std::string* interruptedMessage = new std::string;

BOOL WINAPI KeepAndDie(DWORD) {
  if (partOpen.load()) {
    DWORD written = 0;
    ::WriteFile(::GetStdHandle(STD_ERROR_HANDLE), interruptedMessage->data(),
                static_cast<DWORD>(interruptedMessage->size()), &written, nullptr);
  }
  return FALSE;  // on to the default handler, which ends the process
}

}  // namespace

bool OutputFile::Create(bool resume, uint64_t* kept) {
  *kept = 0;
  direct_ = destination_ == "-";
  HANDLE file = INVALID_HANDLE_VALUE;
  if (direct_) {
    if (!::DuplicateHandle(::GetCurrentProcess(), ::GetStdHandle(STD_OUTPUT_HANDLE),
                           ::GetCurrentProcess(), &file, 0, FALSE, DUPLICATE_SAME_ACCESS))
      file = INVALID_HANDLE_VALUE;
    toStandardOutput_ = file != INVALID_HANDLE_VALUE;
  } else {
    file = ::CreateFileW(Wide(PartPath()).c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr,
                         resume ? OPEN_ALWAYS : CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    LARGE_INTEGER size{};
    if (file != INVALID_HANDLE_VALUE && resume && ::GetFileSizeEx(file, &size)) {
      *kept = static_cast<uint64_t>(size.QuadPart);
      LARGE_INTEGER zero{};
      ::SetFilePointerEx(file, zero, nullptr, FILE_END);
    }
    if (file != INVALID_HANDLE_VALUE) {
      *interruptedMessage = "\r\nstrumio: interrupted; what came is kept in " + PartPath() +
                            " ('strumio fetch -c' continues it)\r\n";
      partOpen.store(true);
      ::SetConsoleCtrlHandler(KeepAndDie, TRUE);
    }
  }
  if (file == INVALID_HANDLE_VALUE) {
    std::fprintf(stderr, "strumio: cannot write %s: %s\n",
                 direct_ ? "to standard output" : PartPath().c_str(),
                 ErrorText(static_cast<int>(::GetLastError())).c_str());
    return false;
  }
  file_ = reinterpret_cast<intptr_t>(file);
  return true;
}

bool OutputFile::Restart(int& error) {
  LARGE_INTEGER zero{};
  if (!::SetFilePointerEx(reinterpret_cast<HANDLE>(file_), zero, nullptr, FILE_BEGIN) ||
      !::SetEndOfFile(reinterpret_cast<HANDLE>(file_))) {
    error = static_cast<int>(::GetLastError());
    return false;
  }
  return true;
}

bool OutputFile::Write(const char* bytes, size_t count, int& error) {
  while (count > 0) {
    // WriteFile takes a 32-bit count, so a larger block goes out in pieces of at most 1 GiB: 2.5
    // GiB takes at least three calls.
    const DWORD chunk = count > (1u << 30) ? (1u << 30) : static_cast<DWORD>(count);
    DWORD written = 0;
    if (!::WriteFile(reinterpret_cast<HANDLE>(file_), bytes, chunk, &written, nullptr) ||
        written == 0) {
      error = static_cast<int>(written == 0 && ::GetLastError() == 0 ? ERROR_DISK_FULL
                                                                     : ::GetLastError());
      return false;
    }
    bytes += written;
    count -= written;
  }
  return true;
}

void OutputFile::Close() {
  partOpen.store(false);
  if (file_ != -1) ::CloseHandle(reinterpret_cast<HANDLE>(file_));
  file_ = -1;
}

int OutputFile::Commit() {
  partOpen.store(false);
  int error = 0;
  if (!::CloseHandle(reinterpret_cast<HANDLE>(file_))) error = static_cast<int>(::GetLastError());
  file_ = -1;
  if (error == 0 && !direct_ &&
      !::MoveFileExW(Wide(PartPath()).c_str(), Wide(destination_).c_str(),
                     MOVEFILE_REPLACE_EXISTING))
    error = static_cast<int>(::GetLastError());
  return error;
}

bool OutputFile::KeepOrDiscard() {
  if (file_ == -1) return false;
  LARGE_INTEGER size{};
  const bool holds = ::GetFileSizeEx(reinterpret_cast<HANDLE>(file_), &size) && size.QuadPart > 0;
  Close();
  if (direct_) return false;
  if (!holds) ::DeleteFileW(Wide(PartPath()).c_str());
  return holds;
}

}  // namespace strumio::tool
