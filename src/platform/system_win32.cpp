#include <windows.h>
#include <shlobj.h>
#include <winver.h>

#include <cstring>
#include <optional>
#include <string>

#include <chrono>

#include "platform/system.h"
#include "platform/win32_text.h"

#ifndef STRUMIO_VERSION_TEXT
#define STRUMIO_VERSION_TEXT ""
#endif

namespace strumio::platform {

namespace {

bool IsSeparator(wchar_t c) { return c == L'\\' || c == L'/'; }

}  // namespace

// From the performance counter rather than GetTickCount, whose steps of about 16 ms would
// make short time-outs measure as nothing.
uint32_t TickCount() {
  static const int64_t frequency = [] {
    LARGE_INTEGER f;
    ::QueryPerformanceFrequency(&f);
    return static_cast<int64_t>(f.QuadPart);
  }();
  LARGE_INTEGER now;
  ::QueryPerformanceCounter(&now);
  int64_t ms = now.QuadPart / frequency * 1000 + now.QuadPart % frequency * 1000 / frequency;
  return static_cast<uint32_t>(ms);
}

uint32_t CurrentThreadId() { return ::GetCurrentThreadId(); }

uint32_t CurrentProcessId() { return ::GetCurrentProcessId(); }

void SetCurrentThreadName(const std::string& name) {
  // Newer systems only: looked up rather than linked, so older ones still load the DLL.
  using SetDescription = HRESULT(WINAPI*)(HANDLE, PCWSTR);
  HMODULE kernel = ::GetModuleHandleW(L"kernel32.dll");
  auto set = kernel ? reinterpret_cast<SetDescription>(
                          reinterpret_cast<void*>(::GetProcAddress(kernel, "SetThreadDescription")))
                    : nullptr;
  if (set) set(::GetCurrentThread(), Wide(name.substr(0, 15)).c_str());
}

// Sleep may wake a tick early; the steady clock decides when the time has passed.
void SleepMs(uint32_t ms) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  for (auto now = std::chrono::steady_clock::now(); now < deadline;
       now = std::chrono::steady_clock::now())
    ::Sleep(static_cast<DWORD>(
        std::chrono::ceil<std::chrono::milliseconds>(deadline - now).count()));
}

std::string ExecutablePath() {
  std::wstring buffer(MAX_PATH, L'\0');
  for (;;) {
    DWORD n = ::GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
    if (n == 0) return {};
    if (n < buffer.size()) return Narrow(buffer.substr(0, n));
    buffer.resize(buffer.size() * 2);
  }
}

std::string ExecutableFolder() {
  std::string path = ExecutablePath();
  size_t cut = path.find_last_of("\\/");
  return cut == std::string::npos ? std::string(".\\") : path.substr(0, cut + 1);
}

std::string AppDataFolder() {
  wchar_t roaming[MAX_PATH];
  if (::SHGetFolderPathW(nullptr, CSIDL_APPDATA, nullptr, SHGFP_TYPE_CURRENT, roaming) != S_OK)
    return ExecutableFolder();
  return Narrow(roaming) + "\\Tarnwick\\";
}

bool CreateFolder(const std::string& path) {
  std::wstring wide = Wide(path);
  if (wide.empty()) return false;
  // Every prefix that ends before a separator, then the whole path; a drive ("C:") or an
  // existing folder just fails with "already exists" or "access denied".
  for (size_t at = 1; at <= wide.size(); ++at) {
    if (at < wide.size() && !IsSeparator(wide[at])) continue;
    std::wstring prefix = wide.substr(0, at);
    if (prefix.back() == L':') continue;
    ::CreateDirectoryW(prefix.c_str(), nullptr);
  }
  DWORD attributes = ::GetFileAttributesW(wide.c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY);
}

std::optional<uint64_t> FreeDiskSpace(const std::string& path) {
  ULARGE_INTEGER available{};
  if (!::GetDiskFreeSpaceExW(Wide(path).c_str(), &available, nullptr, nullptr))
    return std::nullopt;
  return available.QuadPart;
}

namespace {

// The file version in the version resource of the module that holds this code: in the
// shipped library, strumio.dll's own. Read from the loaded image, so no file is opened.
std::optional<std::string> ModuleFileVersion() {
  HMODULE module = nullptr;
  if (!::GetModuleHandleExW(
          GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
          reinterpret_cast<LPCWSTR>(&ModuleFileVersion), &module))
    return std::nullopt;
  HRSRC found = ::FindResourceW(module, MAKEINTRESOURCEW(1), MAKEINTRESOURCEW(16));  // RT_VERSION
  HGLOBAL loaded = found ? ::LoadResource(module, found) : nullptr;
  const auto* bytes = loaded ? static_cast<const BYTE*>(::LockResource(loaded)) : nullptr;
  const DWORD size = found ? ::SizeofResource(module, found) : 0;
  // The fixed part starts with its signature, 32-bit aligned, after the block's key.
  for (DWORD at = 0; bytes && at + sizeof(VS_FIXEDFILEINFO) <= size; at += 4) {
    VS_FIXEDFILEINFO info;
    memcpy(&info, bytes + at, sizeof info);
    if (info.dwSignature != 0xFEEF04BD) continue;
    return std::to_string(HIWORD(info.dwFileVersionMS)) + "." +
           std::to_string(LOWORD(info.dwFileVersionMS)) + "." +
           std::to_string(HIWORD(info.dwFileVersionLS)) + "." +
           std::to_string(LOWORD(info.dwFileVersionLS));
  }
  return std::nullopt;
}

}  // namespace

// The build's own text where the module carries no version resource (test programs).
std::string HostPathText(const char* text) {
  if (!text || !*text) return {};
  const int length = ::MultiByteToWideChar(CP_ACP, 0, text, -1, nullptr, 0);
  if (length <= 1) return {};
  std::wstring wide(static_cast<size_t>(length), L'\0');
  ::MultiByteToWideChar(CP_ACP, 0, text, -1, wide.data(), length);
  wide.pop_back();  // the terminator the count included
  return Narrow(wide);
}

std::string VersionText() {
  static const std::string text = ModuleFileVersion().value_or(STRUMIO_VERSION_TEXT);
  return text;
}

}  // namespace strumio::platform
