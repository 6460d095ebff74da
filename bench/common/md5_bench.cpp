// The fragment digest: one message at a time and two side by side (our own rounds), beside
// OpenSSL's MD5 through EVP as the baseline. Bytes per second are of all messages together.

#include <benchmark/benchmark.h>

#include <openssl/evp.h>

#include <cstdint>
#include <vector>

#include "common/md5.h"

namespace {

constexpr size_t kFragment = 2097152;

const std::vector<char>& Bytes() {
  static const std::vector<char> bytes = [] {
    std::vector<char> fill(2 * kFragment);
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

}  // namespace

BENCHMARK_MAIN();
