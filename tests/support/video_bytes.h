#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace strumio::test {

// Bytes that differ from fragment to fragment (xorshift32 from seed), so that every
// fragment of a test video has a digest of its own.
std::string VideoBytes(size_t size, uint32_t seed = 2463534242u);

}  // namespace strumio::test
