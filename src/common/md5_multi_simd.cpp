// The vector kernels, each function compiled for its own instruction set through a target
// attribute (GCC and clang both honour it; clang ignores GCC's target pragma), so that the
// rest of the program (and this file's callers) runs on any x86. Nothing from the
// standard library is instantiated here: an inline function compiled for AVX2 could be the
// copy the linker keeps for everybody.

#include "common/md5_multi_kernels.h"

#if STRUMIO_MD5_VECTOR_KERNELS

#include <immintrin.h>

#include "common/md5_steps.inc"

namespace strumio::md5_kernels {

#define MD5_TARGET __attribute__((target("avx2")))
#define MD5_KERNEL Blocks8Avx2
#define MD5_KERNEL_NS avx2
#define MD5_ROTATE(x, s) _mm256_or_si256(_mm256_slli_epi32(x, s), _mm256_srli_epi32(x, 32 - (s)))
// F2 as the sum of two disjoint masks, so that b meets one AND before the add; F4's NOT
// of d is an XOR with all ones.
#define MD5_ADD_F1(w, b, c, d) \
  _mm256_add_epi32(w, _mm256_xor_si256(d, _mm256_and_si256(b, _mm256_xor_si256(c, d))))
#define MD5_ADD_F2(w, b, c, d) \
  _mm256_add_epi32(_mm256_add_epi32(w, _mm256_andnot_si256(d, c)), _mm256_and_si256(b, d))
#define MD5_ADD_F3(w, b, c, d) _mm256_add_epi32(w, _mm256_xor_si256(b, _mm256_xor_si256(c, d)))
#define MD5_ADD_F4(w, b, c, d) \
  _mm256_add_epi32(            \
      w, _mm256_xor_si256(c, _mm256_or_si256(b, _mm256_xor_si256(d, _mm256_set1_epi32(-1)))))
#include "common/md5_multi_kernel.inc"

// A rotate of its own, and every round function in one three-input logic instruction
// (the immediate is the function's truth table over b, c, d).
#define MD5_TARGET __attribute__((target("avx2,avx512f,avx512vl")))
#define MD5_KERNEL Blocks8Avx512
#define MD5_KERNEL_NS avx512
#define MD5_ROTATE(x, s) _mm256_rol_epi32(x, s)
#define MD5_ADD_F1(w, b, c, d) _mm256_add_epi32(w, _mm256_ternarylogic_epi32(b, c, d, 0xca))
#define MD5_ADD_F2(w, b, c, d) _mm256_add_epi32(w, _mm256_ternarylogic_epi32(b, c, d, 0xe4))
#define MD5_ADD_F3(w, b, c, d) _mm256_add_epi32(w, _mm256_ternarylogic_epi32(b, c, d, 0x96))
#define MD5_ADD_F4(w, b, c, d) _mm256_add_epi32(w, _mm256_ternarylogic_epi32(b, c, d, 0x39))
#include "common/md5_multi_kernel.inc"

}  // namespace strumio::md5_kernels

#endif
