#pragma once

namespace strumio::test {

// Under the sanitizers everything runs several times slower; bounds on how quickly
// something answers are stretched by this much there, and only there.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr int kTimeScale = 4;
#else
inline constexpr int kTimeScale = 1;
#endif

}  // namespace strumio::test
