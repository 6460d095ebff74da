#include <windows.h>

#include <string>

#include "platform/shared_library.h"
#include "platform/win32_text.h"

namespace strumio::platform {

SharedLibrary SharedLibrary::Open(const std::string& path) {
  SharedLibrary library;
  std::wstring wide = Wide(path);
  // A bare name is looked for where the system looks; a path is made absolute, which the
  // search from the library's own folder needs.
  DWORD flags = 0;
  if (wide.find_first_of(L"/\\") != std::wstring::npos) {
    wchar_t full[MAX_PATH * 4];
    const DWORD length = ::GetFullPathNameW(wide.c_str(), MAX_PATH * 4, full, nullptr);
    if (length > 0 && length < MAX_PATH * 4) wide.assign(full, length);
    flags = LOAD_WITH_ALTERED_SEARCH_PATH;
  }
  // No error boxes for a missing dependency: the caller reports it.
  const UINT before = ::SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOOPENFILEERRORBOX);
  library.handle_ = ::LoadLibraryExW(wide.c_str(), nullptr, flags);
  const DWORD error = ::GetLastError();
  ::SetErrorMode(before);
  if (!library.handle_) library.error_ = SystemErrorText(error);
  return library;
}

void* SharedLibrary::Symbol(const char* name) {
  if (!handle_) return nullptr;
  const FARPROC address = ::GetProcAddress(static_cast<HMODULE>(handle_), name);
  if (!address) error_ = std::string(name) + ": " + SystemErrorText(::GetLastError());
  return reinterpret_cast<void*>(address);
}

void SharedLibrary::Close() {
  if (handle_) ::FreeLibrary(static_cast<HMODULE>(handle_));
  handle_ = nullptr;
}

}  // namespace strumio::platform
