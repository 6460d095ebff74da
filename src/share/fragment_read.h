#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>

namespace strumio {

// Reads up to count bytes of an open fragment file from offset: the bytes read, fewer only
// at the end of the file (0 at or past it), or -1 on a read error.
inline ssize_t ReadFragmentBytes(int fd, uint8_t* into, size_t count, off_t offset) {
  size_t done = 0;
  while (done < count) {
    const ssize_t n = ::pread(fd, into + done, count - done, offset + static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return -1;
    if (n == 0) break;
    done += static_cast<size_t>(n);
  }
  return static_cast<ssize_t>(done);
}

}  // namespace strumio
