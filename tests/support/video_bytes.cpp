/*
 * Fills a string with the low byte of each successive generator state, so equal size and seed
 * repeat the same bytes.
 */
#include "support/video_bytes.h"

namespace strumio::test {

std::string VideoBytes(size_t size, uint32_t seed) {
  std::string bytes(size, '\0');
  uint32_t state = seed;
  for (size_t i = 0; i < size; ++i) {
    state ^= state << 13;
    state ^= state >> 17;
    state ^= state << 5;
    bytes[i] = static_cast<char>(state);
  }
  return bytes;
}

}  // namespace strumio::test
