#pragma once

#include <cstddef>
#include <cstdint>

// The vector kernels of Md5Multi, built for their instruction sets only in their own
// source; call one only when the CPU has that set. Each runs blocks 64-byte blocks of all
// eight lanes: state holds word w of lane i at [w][i] (32-byte aligned), data[i] lane i's
// bytes. 32-bit x86 has them too (eight vector registers instead of sixteen, so the
// kernels spill, yet eight lanes still beat one). 64-bit Windows stays out: GCC does not
// realign its stack for 32-byte spills there.
#if (defined(__x86_64__) && !defined(_WIN32)) || defined(__i386__)
#define STRUMIO_MD5_VECTOR_KERNELS 1

namespace strumio::md5_kernels {

void Blocks8Avx2(uint32_t (*state)[8], const unsigned char* const* data, size_t blocks);
void Blocks8Avx512(uint32_t (*state)[8], const unsigned char* const* data, size_t blocks);

}  // namespace strumio::md5_kernels

#endif
