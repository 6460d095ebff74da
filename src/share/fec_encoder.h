#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace strumio {

// The coding state of the systematic erasure code: source symbols are copied to the
// output as they come; after k of them follow r repair symbols, repair j being the sum of
// the block's source symbols, each times its coefficient in GF(2^m) (bit-sliced).
class FecCodingState {
 public:
  // The code that sums the block of 64 source and 8 repair symbols of 1 KiB from symbol 0
  // (every segment's): all give the same bytes; the widest the processor has is the best.
  enum class Kernel { kPortable, kAvx2, kAvx512 };
  static bool Supported(Kernel kernel);
  static Kernel Best();
  static const char* Name(Kernel kernel);

  // Null with error set when the parameters cannot be used. A kernel the processor lacks
  // is replaced by the portable one.
  static std::unique_ptr<FecCodingState> Create(int32_t r, int32_t symbolSize, uint8_t* output,
                                                int32_t k, std::string& error,
                                                Kernel kernel = Best());

  // Adds one symbolSize-byte source piece.
  void Feed(const uint8_t* piece);
  // Adds count consecutive pieces, as count calls of Feed would; a whole block from the
  // first symbol is copied out and summed in one pass over its bytes.
  void Feed(const uint8_t* pieces, uint32_t count);

  // True once a symbol was fed: the state then belongs to its block.
  bool Used() const { return x_ > 0; }
  // From the first symbol again, as a fresh state of the same parameters would be.
  void Restart();

  static constexpr uint32_t kWindow = 20;
  static constexpr uint32_t kFieldExponent = 2;
  static constexpr uint32_t kMultiplier = 0x691FC53D;

 private:
  FecCodingState(int32_t r, int32_t symbolSize, uint8_t* output, int32_t k, Kernel kernel);
  // True when the block from blockStart is the one the kernels are made for.
  bool KernelBlock(uint32_t blockStart) const;
  // The repair accumulators that source symbol x enters: first to end - 1.
  void Range(uint32_t x, uint32_t& first, uint32_t& end) const;
  // The accumulator that repair symbol i of a block comes from.
  uint32_t Slot(uint32_t i) const;
  // Writes the repair symbols of the block whose first symbol is blockStart.
  void EmitRepairs(uint32_t blockStart);
  // The lists of sub-blocks each repair sub-block sums, for that block.
  void BuildRuns(uint32_t blockStart);

  uint8_t* output_;
  uint32_t r_;
  uint32_t w_ = kWindow;
  uint32_t m_ = kFieldExponent;
  uint32_t k_;
  uint32_t x_ = 0;
  uint32_t symbolSize_;
  Kernel kernel_;
  // Other blocks: per accumulator and sub-block: the output offsets of the source sub-blocks it
  // sums. Flat: list (accumulator x m + sub-block) holds up to k x m offsets.
  std::vector<uint32_t> runs_;
  std::vector<uint32_t> runCounts_;
  uint32_t runsStart_ = 0;
  bool runsValid_ = false;
};

// The encoder of one 64 KiB segment into 64 source and 8 repair symbols of 1 KiB.
class FecEncoder {
 public:
  static constexpr int32_t kDataLength = 65536;
  static constexpr int32_t kSourceCount = 64;
  static constexpr int32_t kRepairCount = 8;

  explicit FecEncoder(FecCodingState::Kernel kernel = FecCodingState::Best());
  virtual ~FecEncoder();

  // Encodes kDataLength bytes; false when the coding state could not be made.
  bool Encode(const uint8_t* data);
  // (k + r) x S bytes: the source pieces, then the repair symbols; zero bytes before the
  // first Encode.
  const uint8_t* Output() const;
  int32_t SymbolSize() const { return symbolSize_; }
  int32_t Pieces() const { return pieces_; }
  bool Ready() const { return ready_; }

 private:
  std::unique_ptr<FecCodingState> state_;
  int32_t symbolSize_ = 0;
  int32_t k_ = kSourceCount;
  int32_t r_ = kRepairCount;
  int32_t pieces_ = 0;
  int32_t length_ = kDataLength;
  std::unique_ptr<uint8_t[]> output_;
  std::vector<uint8_t> lastPiece_;
  bool ready_ = false;
  bool encoded_ = false;
};

}  // namespace strumio
