/*
 * Implements SharedLibrary on dlopen: a failed Open leaves a null handle and the loader's text,
 * which later Symbol calls keep.
 */
#include "platform/shared_library.h"

#include <dlfcn.h>

namespace strumio::platform {

SharedLibrary SharedLibrary::Open(const std::string& path) {
  SharedLibrary library;
  library.handle_ = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!library.handle_) library.error_ = ::dlerror();
  return library;
}

void* SharedLibrary::Symbol(const char* name) {
  if (!handle_) return nullptr;
  ::dlerror();
  void* address = ::dlsym(handle_, name);
  if (!address) {
    const char* why = ::dlerror();
    // A symbol may exist with a null address, in which case dlerror has no text to give.
    error_ = why ? why : std::string(name) + ": no such symbol";
  }
  return address;
}

void SharedLibrary::Close() {
  if (handle_) ::dlclose(handle_);
  handle_ = nullptr;
}

}  // namespace strumio::platform
