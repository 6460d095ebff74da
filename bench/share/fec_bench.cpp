// The coded-segment encoder beside ISA-L's Reed-Solomon encoder, both producing 8 repair
// symbols for 64 source symbols of 1 KiB. Figures are bytes/s of source bytes encoded.
// The rows without a kernel name use the best kernel the processor has; the others run
// each kernel it has.
//
// Usage: bench_fec [--benchmark_min_time=2]

#include <benchmark/benchmark.h>
#include <isa-l/erasure_code.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "share/fec_encoder.h"

namespace {

constexpr int kSource = 64;
constexpr int kRepair = 8;
constexpr int kSymbol = 1024;

std::vector<uint8_t> Segment() {
  std::mt19937 random(1);
  std::vector<uint8_t> bytes(kSource * kSymbol);
  for (uint8_t& b : bytes) b = static_cast<uint8_t>(random());
  return bytes;
}

using Kernel = strumio::FecCodingState::Kernel;

// One encoder for every segment: 64 source pieces copied out and 8 repair symbols.
void FecEncoderEncode(benchmark::State& state, Kernel kernel) {
  const std::vector<uint8_t> data = Segment();
  strumio::FecEncoder encoder(kernel);
  for (auto _ : state) {
    encoder.Encode(data.data());
    benchmark::DoNotOptimize(encoder.Output());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kSource * kSymbol);
}

// A fresh encoder for every segment, as each coded-segment request makes one.
void FecEncoderPerSegment(benchmark::State& state, Kernel kernel) {
  const std::vector<uint8_t> data = Segment();
  for (auto _ : state) {
    strumio::FecEncoder encoder(kernel);
    encoder.Encode(data.data());
    benchmark::DoNotOptimize(encoder.Output());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kSource * kSymbol);
}

// As the sender codes a segment: where it was read, the repair symbols after its pieces.
void FecCodingStateInPlace(benchmark::State& state) {
  std::vector<uint8_t> symbols = Segment();
  symbols.resize((kSource + kRepair) * kSymbol);
  for (auto _ : state) {
    std::string error;
    auto coding = strumio::FecCodingState::Create(kRepair, kSymbol, symbols.data(), kSource, error);
    coding->Feed(symbols.data(), kSource);
    benchmark::DoNotOptimize(symbols.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kSource * kSymbol);
}
BENCHMARK(FecCodingStateInPlace);

// ISA-L: the parity only, from the source in place (it copies nothing).
void IsalReedSolomonEncode(benchmark::State& state) {
  std::vector<uint8_t> data = Segment();
  std::vector<uint8_t> parity(kRepair * kSymbol);
  std::vector<uint8_t> matrix((kSource + kRepair) * kSource);
  std::vector<uint8_t> tables(32 * kSource * kRepair);
  gf_gen_cauchy1_matrix(matrix.data(), kSource + kRepair, kSource);
  ec_init_tables(kSource, kRepair, matrix.data() + kSource * kSource, tables.data());
  uint8_t* sources[kSource];
  uint8_t* outputs[kRepair];
  for (int i = 0; i < kSource; ++i) sources[i] = data.data() + i * kSymbol;
  for (int i = 0; i < kRepair; ++i) outputs[i] = parity.data() + i * kSymbol;
  for (auto _ : state) {
    ec_encode_data(kSymbol, kSource, kRepair, tables.data(), sources, outputs);
    benchmark::DoNotOptimize(parity.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kSource * kSymbol);
}
BENCHMARK(IsalReedSolomonEncode);

}  // namespace

int main(int argc, char** argv) {
  const Kernel best = strumio::FecCodingState::Best();
  benchmark::RegisterBenchmark("FecEncoderEncode", FecEncoderEncode, best);
  benchmark::RegisterBenchmark("FecEncoderPerSegment", FecEncoderPerSegment, best);
  for (Kernel kernel : {Kernel::kAvx512, Kernel::kAvx2, Kernel::kPortable}) {
    if (!strumio::FecCodingState::Supported(kernel)) continue;
    const std::string name = strumio::FecCodingState::Name(kernel);
    benchmark::RegisterBenchmark(("FecEncoderEncode/" + name).c_str(), FecEncoderEncode, kernel);
    benchmark::RegisterBenchmark(("FecEncoderPerSegment/" + name).c_str(), FecEncoderPerSegment,
                                 kernel);
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
