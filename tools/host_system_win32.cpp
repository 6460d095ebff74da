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
  if (::DuplicateHandle(::GetCurrentProcess(), ::GetCurrentThread(), ::GetCurrentProcess(),
                        &thread, SYNCHRONIZE, FALSE, 0))
    watchedThread.store(thread);
}

bool ThreadEndWatch::Wait(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  // The end-of-body call has come, so the handle is stored; only its store may lag.
  HANDLE thread = nullptr;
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

// The open temporary file that an interrupt removes: marked for deletion, it goes when
// the ending process closes it.
std::atomic<HANDLE> interruptedFile{INVALID_HANDLE_VALUE};

void MarkForDeletion(HANDLE file) {
  FILE_DISPOSITION_INFO disposition{TRUE};
  ::SetFileInformationByHandle(file, FileDispositionInfo, &disposition, sizeof disposition);
}

BOOL WINAPI RemoveAndDie(DWORD) {
  if (HANDLE file = interruptedFile.load(); file != INVALID_HANDLE_VALUE) MarkForDeletion(file);
  return FALSE;  // on to the default handler, which ends the process
}

bool IsSeparator(char c) { return c == '\\' || c == '/'; }

}  // namespace

bool OutputFile::Create() {
  size_t slash = destination_.size();
  while (slash > 0 && !IsSeparator(destination_[slash - 1])) --slash;
  const std::string folder = slash == 0 ? ".\\" : destination_.substr(0, slash);
  for (unsigned attempt = 0; attempt < 100; ++attempt) {
    temporary_ = folder + ".strumio-fetch-" + std::to_string(::GetCurrentProcessId()) + "-" +
                 std::to_string(attempt);
    HANDLE file = ::CreateFileW(Wide(temporary_).c_str(), GENERIC_WRITE | DELETE,
                                FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr, CREATE_NEW,
                                FILE_ATTRIBUTE_HIDDEN, nullptr);
    if (file != INVALID_HANDLE_VALUE) {
      file_ = reinterpret_cast<intptr_t>(file);
      interruptedFile.store(file);
      ::SetConsoleCtrlHandler(RemoveAndDie, TRUE);
      return true;
    }
    if (::GetLastError() != ERROR_FILE_EXISTS) break;
  }
  std::fprintf(stderr, "strumio: cannot create a file in %s: %s\n", folder.c_str(),
               ErrorText(static_cast<int>(::GetLastError())).c_str());
  temporary_.clear();
  return false;
}

bool OutputFile::Write(const char* bytes, size_t count, int& error) {
  while (count > 0) {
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

int OutputFile::Commit() {
  interruptedFile.store(INVALID_HANDLE_VALUE);
  int error = 0;
  if (!::CloseHandle(reinterpret_cast<HANDLE>(file_))) error = static_cast<int>(::GetLastError());
  file_ = -1;
  if (error == 0) {
    // A saved download is an ordinary file.
    ::SetFileAttributesW(Wide(temporary_).c_str(), FILE_ATTRIBUTE_NORMAL);
    if (!::MoveFileExW(Wide(temporary_).c_str(), Wide(destination_).c_str(),
                       MOVEFILE_REPLACE_EXISTING))
      error = static_cast<int>(::GetLastError());
  }
  if (error == 0) temporary_.clear();
  return error;
}

void OutputFile::Discard() {
  interruptedFile.store(INVALID_HANDLE_VALUE);
  if (file_ != -1) {
    MarkForDeletion(reinterpret_cast<HANDLE>(file_));
    ::CloseHandle(reinterpret_cast<HANDLE>(file_));
  } else if (!temporary_.empty()) {
    ::DeleteFileW(Wide(temporary_).c_str());
  }
  file_ = -1;
  temporary_.clear();
}

}  // namespace strumio::tool
