/*
 * Writes text to the standard streams or a log through Windows handles, and reads the local clock.
 * WriteStandard and OutputStream::Write meet in WriteTo, which picks UTF-16 or raw bytes by
 * whether the target is a console. WriteStandard asks that on each call, while an OutputStream
 * keeps the answer found when it was made.
 */
#include "platform/console.h"

#include <windows.h>

#include <cstdint>
#include <cstdio>

#include "platform/win32_text.h"

namespace strumio::platform {

namespace {
HANDLE StandardHandle(StandardStream stream) {
  return ::GetStdHandle(stream == StandardStream::kOutput ? STD_OUTPUT_HANDLE : STD_ERROR_HANDLE);
}

// GetConsoleMode fails for a file or pipe, which is what tells them from a console here.
bool IsConsole(HANDLE handle) {
  DWORD mode = 0;
  return handle != nullptr && handle != INVALID_HANDLE_VALUE && ::GetConsoleMode(handle, &mode);
}

// A console takes UTF-16; a file or pipe takes the bytes as they are.
bool WriteTo(HANDLE handle, bool console, std::string_view text) {
  if (handle == nullptr || handle == INVALID_HANDLE_VALUE) return false;
  if (console) {
    // The whole text is converted before the loop, so a partial write is counted in UTF-16 units
    // and never has to be mapped back to a UTF-8 position.
    const std::wstring wide = Wide(std::string(text));
    const wchar_t* at = wide.data();
    size_t left = wide.size();
    while (left > 0) {
      DWORD written = 0;
      // A call that succeeds but writes nothing also counts as failure; otherwise the loop would
      // never end.
      if (!::WriteConsoleW(handle, at, static_cast<DWORD>(left), &written, nullptr) || written == 0)
        return false;
      at += written;
      left -= written;
    }
    return true;
  }
  while (!text.empty()) {
    DWORD written = 0;
    if (!::WriteFile(handle, text.data(), static_cast<DWORD>(text.size()), &written, nullptr) ||
        written == 0)
      return false;
    text.remove_prefix(written);
  }
  return true;
}

// long has 32 bits on Windows, and handles carry no more than 32 significant bits, so widening
// with the sign restores the handle. INVALID_HANDLE_VALUE becomes -1, which equals kNone.
HANDLE AsHandle(long value) { return reinterpret_cast<HANDLE>(static_cast<intptr_t>(value)); }
long FromHandle(HANDLE handle) { return static_cast<long>(reinterpret_cast<intptr_t>(handle)); }
}  // namespace

bool WriteStandard(StandardStream stream, std::string_view text) {
  // Whatever stdio still holds goes first, so the order of lines stays as written.
  std::fflush(stream == StandardStream::kOutput ? stdout : stderr);
  const HANDLE handle = StandardHandle(stream);
  return WriteTo(handle, IsConsole(handle), text);
}

bool IsTerminal(StandardStream stream) { return IsConsole(StandardHandle(stream)); }

LocalTime LocalNow() {
  SYSTEMTIME local{};
  ::GetLocalTime(&local);
  return {local.wYear, local.wMonth,  local.wDay,         local.wHour,
          local.wMinute, local.wSecond, local.wMilliseconds};
}

void OutputStream::Close() {
  if (handle_ != kNone) ::CloseHandle(AsHandle(handle_));
  // The reset makes a second Close, such as the destructor's, do nothing.
  handle_ = kNone;
}

OutputStream OutputStream::Standard(StandardStream stream) {
  const HANDLE source = StandardHandle(stream);
  if (source == nullptr || source == INVALID_HANDLE_VALUE) return {};
  HANDLE copy = nullptr;
  if (!::DuplicateHandle(::GetCurrentProcess(), source, ::GetCurrentProcess(), &copy, 0, FALSE,
                         DUPLICATE_SAME_ACCESS))
    return {};
  return OutputStream(FromHandle(copy), IsConsole(copy));
}

OutputStream OutputStream::NewFile(const std::string& path) {
  const std::wstring wide = Wide(path);
  if (::GetFileAttributesW(wide.c_str()) != INVALID_FILE_ATTRIBUTES)
    ::MoveFileExW(wide.c_str(), Wide(path + ".bak").c_str(), MOVEFILE_REPLACE_EXISTING);
  // Others may read (and delete) the log while it is written.
  const HANDLE file = ::CreateFileW(wide.c_str(), GENERIC_WRITE,
                                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                    nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return {};
  // console_ stays false here, so the file receives the UTF-8 bytes unchanged.
  return OutputStream(FromHandle(file));
}

bool OutputStream::Write(std::string_view text) const {
  return handle_ != kNone && WriteTo(AsHandle(handle_), console_, text);
}

}  // namespace strumio::platform
