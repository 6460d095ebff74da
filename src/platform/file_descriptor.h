#pragma once

#include <unistd.h>

#include "platform/unique_handle.h"

namespace strumio::platform {

inline int CloseDescriptor(int fd) { return ::close(fd); }

// Owns one file descriptor: closed in the destructor, move-only.
using FileDescriptor = UniqueHandle<CloseDescriptor>;

}  // namespace strumio::platform
