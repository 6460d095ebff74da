#include <windows.h>

#include <string>

#include "platform/shared_library.h"
#include "platform/win32_text.h"

namespace strumio::platform {

SharedLibrary SharedLibrary::Open(const std::string& path) {
  SharedLibrary library;
  // Forward slashes are fine for the system, but the altered search order wants a path
  // it recognises as one.
  std::wstring wide = Wide(path);
  for (wchar_t& c : wide)
    if (c == L'/') c = L'\\';
  // No error boxes for a missing dependency: the caller reports it.
  const UINT before = ::SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOOPENFILEERRORBOX);
  library.handle_ = ::LoadLibraryExW(wide.c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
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
