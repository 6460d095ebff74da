// The fragment digest: one message at a time and two side by side (our own rounds), eight
// side by side through each multi-lane kernel this CPU has, beside OpenSSL's MD5 through
// EVP as the baseline, one fragment or eight one after another. Bytes per second are of
// all messages together.

#include <benchmark/benchmark.h>

#include <openssl/evp.h>

#include <cstdint>
#include <vector>

#include "common/md5.h"
#include "common/md5_multi.h"

namespace {

constexpr size_t kFragment = 2097152;

const std::vector<char>& Bytes() {
  static const std::vector<char> bytes = [] {
    std::vector<char> fill(8 * kFragment);
    uint32_t state = 2463534242u;
    for (char& c : fill) {
      state ^= state << 13;
      state ^= state >> 17;
      state ^= state << 5;
      c = static_cast<char>(state);
    }
    return fill;
  }();
  return bytes;
}

void OneLane(benchmark::State& state) {
  const char* bytes = Bytes().data();
  for (auto _ : state) {
    strumio::Md5Lane lane;
    benchmark::DoNotOptimize(lane.Finish(bytes, kFragment));
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kFragment));
}
BENCHMARK(OneLane);

void TwoLanes(benchmark::State& state) {
  const char* bytes = Bytes().data();
  for (auto _ : state) {
    strumio::Md5Lane first, second;
    strumio::Md5Lane::Blocks2(first, bytes, second, bytes + kFragment,
                              kFragment / strumio::Md5Lane::kBlock);
    benchmark::DoNotOptimize(first.Finish(bytes, 0));
    benchmark::DoNotOptimize(second.Finish(bytes, 0));
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * 2 * kFragment));
}
BENCHMARK(TwoLanes);

void OpenSslEvp(benchmark::State& state) {
  const char* bytes = Bytes().data();
  EVP_MD_CTX* context = EVP_MD_CTX_new();
  for (auto _ : state) {
    unsigned char digest[16];
    unsigned int length = 0;
    EVP_DigestInit_ex(context, EVP_md5(), nullptr);
    EVP_DigestUpdate(context, bytes, kFragment);
    EVP_DigestFinal_ex(context, digest, &length);
    benchmark::DoNotOptimize(digest);
  }
  EVP_MD_CTX_free(context);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kFragment));
}
BENCHMARK(OpenSslEvp);

void OpenSslEvpEightSerially(benchmark::State& state) {
  const char* bytes = Bytes().data();
  EVP_MD_CTX* context = EVP_MD_CTX_new();
  for (auto _ : state) {
    for (int i = 0; i < 8; ++i) {
      unsigned char digest[16];
      unsigned int length = 0;
      EVP_DigestInit_ex(context, EVP_md5(), nullptr);
      EVP_DigestUpdate(context, bytes + i * kFragment, kFragment);
      EVP_DigestFinal_ex(context, digest, &length);
      benchmark::DoNotOptimize(digest);
    }
  }
  EVP_MD_CTX_free(context);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * 8 * kFragment));
}
BENCHMARK(OpenSslEvpEightSerially);

// Eight fragments through one kernel, in steps of 64 KiB a lane as the saver reads them
// back; lanes lanes in use.
void EightLanes(benchmark::State& state, strumio::Md5Multi::Kernel kernel) {
  if (!strumio::Md5Multi::Supported(kernel)) {
    state.SkipWithError("not on this CPU");
    return;
  }
  const int lanes = static_cast<int>(state.range(0));
  constexpr size_t kStep = 65536;
  const char* bytes = Bytes().data();
  strumio::Md5Multi multi(kernel);
  for (auto _ : state) {
    for (size_t at = 0; at < kFragment; at += kStep) {
      const void* lane[strumio::Md5Multi::kLanes] = {};
      for (int i = 0; i < lanes; ++i) lane[i] = bytes + i * kFragment + at;
      multi.Blocks(lane, kStep / strumio::Md5Multi::kBlock);
    }
    for (int i = 0; i < lanes; ++i) benchmark::DoNotOptimize(multi.Finish(i, bytes, 0));
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * lanes * kFragment));
}
BENCHMARK_CAPTURE(EightLanes, scalar, strumio::Md5Multi::Kernel::kScalar)->Arg(8);
BENCHMARK_CAPTURE(EightLanes, avx2, strumio::Md5Multi::Kernel::kAvx2)->Arg(8)->Arg(2)->Arg(1);
BENCHMARK_CAPTURE(EightLanes, avx512, strumio::Md5Multi::Kernel::kAvx512)->Arg(8)->Arg(2)->Arg(1);

}  // namespace

BENCHMARK_MAIN();
