#pragma once

#include <cstddef>
#include <cstdint>

// The vector kernels of Md5Multi, built for their instruction sets only in their own
// source; call one only when the CPU has that set. Each runs blocks 64-byte blocks of all
// eight lanes: state holds word w of lane i at [w][i] (32-byte aligned), data[i] lane i's
// bytes.
#if defined(__x86_64__) && !defined(_WIN32)
#define STRUMIO_MD5_VECTOR_KERNELS 1

namespace strumio::md5_kernels {

void Blocks8Avx2(uint32_t (*state)[8], const unsigned char* const* data, size_t blocks);
void Blocks8Avx512(uint32_t (*state)[8], const unsigned char* const* data, size_t blocks);

}  // namespace strumio::md5_kernels

#endif
