/*
 * Converts text between UTF-8 and UTF-16 and turns Windows error codes into UTF-8 messages. Each
 * conversion calls the system twice, first to measure and then to fill a string of exactly that
 * size.
 */
#pragma once

#include <windows.h>

#include <string>

namespace strumio::platform {

// The layer speaks UTF-8; the wide Win32 calls take UTF-16.
inline std::wstring Wide(const std::string& text) {
  if (text.empty()) return {};
  // Passing the length rather than -1 keeps embedded zeros and leaves the terminator out of n. A
  // failed measurement gives 0 and so an empty result.
  int n = ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  std::wstring out(static_cast<size_t>(n > 0 ? n : 0), L'\0');
  if (n > 0)
    ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), n);
  return out;
}

inline std::string Narrow(const std::wstring& text) {
  if (text.empty()) return {};
  int n = ::WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0,
                                nullptr, nullptr);
  std::string out(static_cast<size_t>(n > 0 ? n : 0), '\0');
  if (n > 0)
    ::WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), n,
                          nullptr, nullptr);
  return out;
}

// The system's text for an error code, without its closing full stop and line end.
inline std::string SystemErrorText(DWORD code) {
  wchar_t* text = nullptr;
  const DWORD length = ::FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, code, 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
  std::string result = length ? Narrow(std::wstring(text, length)) : "error " + std::to_string(code);
  // FORMAT_MESSAGE_ALLOCATE_BUFFER makes the system allocate the text, which must go back through
  // LocalFree.
  if (text) ::LocalFree(text);
  // "Access is denied.\r\n" loses three characters and becomes "Access is denied".
  while (!result.empty() && (result.back() == '\n' || result.back() == '\r' || result.back() == '.'))
    result.pop_back();
  return result;
}

}  // namespace strumio::platform
