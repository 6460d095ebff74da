/*
 * Checks the encoder that turns a segment of 64 pieces of 1024 bytes into 72 symbols: the pieces
 * unchanged, then eight repair symbols. Expected bytes come from Gf4Decoder, which computes the
 * same code separately, so an error would have to be made twice to go unseen. The tests go from
 * single pieces to whole segments, then to encoder reuse and the kernels, and finally drop symbols
 * and solve for the source. Random input comes from fixed seeds.
 */
#include "share/fec_encoder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <numeric>
#include <random>
#include <string>
#include <vector>

#include "share/gf4_decoder.h"

namespace strumio {
namespace {

using test::Gf4Decoder;
// Bytes in a symbol. A coded block is 72 * kS = 73728 bytes, with its repair symbols from byte
// 65536 on.
constexpr size_t kS = 1024;

// The generator's sequence is fixed by the C++ standard, so a seed gives the same bytes on each
// run and platform.
std::vector<uint8_t> RandomBytes(size_t size, uint32_t seed) {
  std::mt19937 random(seed);
  std::vector<uint8_t> bytes(size);
  for (uint8_t& b : bytes) b = static_cast<uint8_t>(random());
  return bytes;
}

TEST(FecEncoder, GeometryAndCodingStateErrors) {
  FecEncoder encoder;
  EXPECT_TRUE(encoder.Ready());
  EXPECT_EQ(encoder.SymbolSize(), 1024);
  EXPECT_EQ(encoder.Pieces(), 64);
  std::vector<uint8_t> output(72 * kS);
  std::string error;
  // Create reports failure twice over: a null result and a text in error. The successful call at
  // the end must also clear the text left by the one before.
  EXPECT_EQ(FecCodingState::Create(8, 1020, output.data(), 64, error), nullptr);
  EXPECT_EQ(error, "FEC : Illegal Galois field size ");
  EXPECT_EQ(FecCodingState::Create(131072, 1024, output.data(), 64, error), nullptr);
  EXPECT_EQ(error, "FEC : k is too large");
  EXPECT_NE(FecCodingState::Create(8, 1024, output.data(), 64, error), nullptr);
  EXPECT_TRUE(error.empty());
}

TEST(FecEncoder, RepairSymbolsAreCoefficientTimesPiece) {
  FecEncoder encoder;
  const std::vector<uint8_t> zero(65536, 0);
  // The code is linear, so a zero segment must give zero repair symbols as well.
  ASSERT_TRUE(encoder.Encode(zero.data()));
  EXPECT_TRUE(
      std::all_of(encoder.Output(), encoder.Output() + 72 * kS, [](uint8_t b) { return b == 0; }));

  // A segment that is zero except for piece x: repair j is c(x, j) * piece, which covers
  // every coefficient value, 0 included, and the bit-sliced layout of the product.
  int seenCoefficient[4] = {};
  // With one nonzero piece each repair symbol shows a single product, so a wrong coefficient
  // cannot be hidden by the other pieces. For repair 0, pieces 0 to 3 have the coefficients 1, 3,
  // 0 and 2: the first is copied, the third leaves the symbol zero.
  for (int x = 0; x < 64; ++x) {
    std::vector<uint8_t> data(65536, 0);
    const std::vector<uint8_t> piece = RandomBytes(kS, 100 + x);
    std::copy(piece.begin(), piece.end(), data.begin() + x * kS);
    ASSERT_TRUE(encoder.Encode(data.data()));
    // Compares 65536 bytes, which are the first 64 symbols: the source goes out unchanged ahead of
    // the repair symbols.
    ASSERT_TRUE(std::equal(data.begin(), data.end(), encoder.Output())) << x;
    for (int j = 0; j < 8; ++j) {
      const int c = Gf4Decoder::Coefficient(x, j);
      ++seenCoefficient[c];
      std::vector<uint8_t> expected(kS, 0);
      Gf4Decoder::AddScaled(expected.data(), piece.data(), c);
      const uint8_t* repair = encoder.Output() + (64 + j) * kS;
      ASSERT_TRUE(std::equal(expected.begin(), expected.end(), repair))
          << "piece " << x << " repair " << j << " coefficient " << c;
    }
  }
  // Shows that the loop above met all four multipliers, so no case of the product went unchecked.
  for (int c = 0; c < 4; ++c) EXPECT_GT(seenCoefficient[c], 0) << c;

  // Repair symbols add up over pieces.
  const std::vector<uint8_t> data = RandomBytes(65536, 7);
  ASSERT_TRUE(encoder.Encode(data.data()));
  for (int j = 0; j < 8; ++j) {
    std::vector<uint8_t> expected(kS, 0);
    for (int x = 0; x < 64; ++x) {
      // Addition in GF(4) is XOR, so the products gather in expected and the order of the pieces
      // does not matter.
      Gf4Decoder::AddScaled(expected.data(), data.data() + x * kS, Gf4Decoder::Coefficient(x, j));
    }
    EXPECT_TRUE(std::equal(expected.begin(), expected.end(), encoder.Output() + (64 + j) * kS))
        << j;
  }
}

// An encoder used again, and a new one after others, give each segment the bytes a
// first encoder gives it: what is kept between segments is only their common layout.
TEST(FecEncoder, EverySegmentEncodesAsByAFirstEncoder) {
  const std::vector<uint8_t> first = RandomBytes(65536, 7), second = RandomBytes(65536, 8);
  // Returns a copy, because Output points into an encoder that is destroyed when the lambda
  // returns.
  auto fresh = [](const std::vector<uint8_t>& data) {
    FecEncoder encoder;
    EXPECT_TRUE(encoder.Encode(data.data()));
    return std::vector<uint8_t>(encoder.Output(), encoder.Output() + 72 * kS);
  };
  const std::vector<uint8_t> expected = fresh(second);
  FecEncoder reused;
  ASSERT_TRUE(reused.Encode(first.data()));
  // The second segment goes through an encoder that has just held another one; repair bytes left
  // over from the first would be added into these and show up.
  ASSERT_TRUE(reused.Encode(second.data()));
  EXPECT_TRUE(std::equal(expected.begin(), expected.end(), reused.Output()));
  // Guards the comparison above: if both segments encoded alike, it would pass without proving
  // anything.
  EXPECT_NE(fresh(first), expected);
}

// Repair j of the block from symbol blockStart: the sum of c(x, j) * piece over its pieces.
std::vector<uint8_t> ReferenceRepair(const uint8_t* pieces, int blockStart, int j) {
  std::vector<uint8_t> repair(kS, 0);
  // The coefficient depends on the symbol's number in the whole output, not on its place in the
  // block, hence blockStart + s.
  for (int s = 0; s < 64; ++s) {
    Gf4Decoder::AddScaled(repair.data(), pieces + s * kS,
                          Gf4Decoder::Coefficient(blockStart + s, j));
  }
  return repair;
}

// Every kernel the processor has, by every way of feeding it, gives the reference's bytes;
// so does a state's second block, which no kernel is made for.
TEST(FecEncoder, EveryKernelAndFeedGivesTheReferenceSymbols) {
  using Kernel = FecCodingState::Kernel;
  enum class Way { kEncode, kBlockOfPieces, kPieceByPiece, kSecondBlock };
  const struct {
    Way way;
    const char* name;
  } ways[] = {{Way::kEncode, "Encode"},
              {Way::kBlockOfPieces, "Feed(pieces, 64)"},
              {Way::kPieceByPiece, "Feed(piece) x 64"},
              {Way::kSecondBlock, "second block"}};
  const std::vector<uint8_t> first = RandomBytes(65536, 11), data = RandomBytes(65536, 12);
  int kernels = 0;
  for (Kernel kernel : {Kernel::kPortable, Kernel::kAvx2, Kernel::kAvx512}) {
    // What is covered depends on the machine: a kernel the processor lacks is skipped, and the
    // count printed at the end tells how many ran.
    if (!FecCodingState::Supported(kernel)) continue;
    ++kernels;
    for (const auto& way : ways) {
      SCOPED_TRACE(std::string(FecCodingState::Name(kernel)) + ", " + way.name);
      // Room for two blocks, filled with a nonzero pattern so that bytes a kernel fails to write,
      // or adds to without clearing first, do not pass for zeros.
      std::vector<uint8_t> buffer(2 * 72 * kS, 0xA5);
      const uint8_t* block = buffer.data();
      int blockStart = 0;
      FecEncoder encoder(kernel);
      std::string error;
      auto state = FecCodingState::Create(8, kS, buffer.data(), 64, error, kernel);
      ASSERT_NE(state, nullptr);
      switch (way.way) {
        case Way::kEncode:
          // Before its first Encode an encoder's output is already zero.
          EXPECT_TRUE(std::all_of(encoder.Output(), encoder.Output() + 72 * kS,
                                  [](uint8_t b) { return b == 0; }));
          ASSERT_TRUE(encoder.Encode(data.data()));
          // Encode writes to the encoder's own output, so the checks below look there and not in
          // buffer.
          block = encoder.Output();
          break;
        case Way::kBlockOfPieces:
          state->Feed(data.data(), 64);
          break;
        case Way::kPieceByPiece:
          for (int s = 0; s < 64; ++s) state->Feed(data.data() + s * kS);
          break;
        case Way::kSecondBlock:
          // A different segment fills the first block, so the second cannot pass by repeating it.
          state->Feed(first.data(), 64);
          state->Feed(data.data(), 64);
          block = buffer.data() + 72 * kS;
          // Repair symbols are numbered too: the first block takes 0 to 71, so the second block's
          // pieces use the coefficients of 72 to 135.
          blockStart = 72;
          break;
      }
      ASSERT_TRUE(std::equal(data.begin(), data.end(), block));
      for (int j = 0; j < 8; ++j) {
        const std::vector<uint8_t> expected = ReferenceRepair(data.data(), blockStart, j);
        EXPECT_TRUE(std::equal(expected.begin(), expected.end(), block + (64 + j) * kS))
            << "repair " << j;
      }
    }
  }
  EXPECT_TRUE(FecCodingState::Supported(FecCodingState::Best()));
  std::printf("coded segment kernels checked: %d, best %s\n", kernels,
              FecCodingState::Name(FecCodingState::Best()));
}

TEST(FecEncoder, SegmentRecoveredFromAnyFullRankSixtyFour) {
  const std::vector<uint8_t> data = RandomBytes(65536, 2024);
  FecEncoder encoder;
  ASSERT_TRUE(encoder.Encode(data.data()));
  const std::vector<uint8_t> symbols(encoder.Output(), encoder.Output() + 72 * kS);

  std::mt19937 random(99);
  constexpr int kTrials = 1000;
  constexpr int kDecoded = 100;  // trials also decoded with their data
  int recoverable = 0;
  for (int trial = 0; trial < kTrials; ++trial) {
    std::vector<int> order(72);
    std::iota(order.begin(), order.end(), 0);
    std::shuffle(order.begin(), order.end(), random);
    std::vector<bool> received(72, true);
    // Dropping the first eight of a shuffled order loses eight different symbols. The 64 left are
    // just enough, provided that none depends on the others.
    for (int i = 0; i < 8; ++i) received[order[i]] = false;

    // Without data only the coefficients are reduced, which is cheap enough for all 1000 trials.
    const int rank = Gf4Decoder::Solve(received, symbols.data(), false, nullptr);
    if (rank == 64) ++recoverable;
    // Independent checks of the rank: without lost source symbols it is full; with one
    // lost source symbol it is full exactly when a received repair symbol holds it.
    std::vector<int> lostSources;
    for (int s = 0; s < 64; ++s) {
      if (!received[s]) lostSources.push_back(s);
    }
    if (lostSources.empty()) {
      EXPECT_EQ(rank, 64);
    }
    if (lostSources.size() == 1) {
      bool held = false;
      for (int j = 0; j < 8; ++j) {
        // With one source lost, the other seven losses are repair symbols, so a single repair is
        // left. It can restore the piece only if its coefficient there is not zero.
        held = held || (received[64 + j] && Gf4Decoder::Coefficient(lostSources[0], j) != 0);
      }
      EXPECT_EQ(rank == 64, held) << "trial " << trial;
    }
    if (trial < kDecoded) {
      std::vector<uint8_t> damaged = symbols;
      for (int i = 0; i < 72; ++i) {
        // Lost symbols are overwritten, so a solver that read one would produce a wrong source.
        if (!received[i]) std::fill_n(damaged.begin() + i * kS, kS, 0xEE);
      }
      std::vector<uint8_t> source;
      ASSERT_EQ(Gf4Decoder::Solve(received, damaged.data(), true, &source), rank);
      if (rank == 64) {
        EXPECT_EQ(source, data) << "trial " << trial;
      }
    }
  }
  std::printf("coded segment: %d of %d random 8-symbol losses recoverable\n", recoverable, kTrials);
  RecordProperty("recoverable", recoverable);
  // Some loss patterns cannot be solved, so no exact number is asked for. std::shuffle may order
  // differently in another standard library, and the printed count with it.
  EXPECT_GT(recoverable, 0);
}

}  // namespace
}  // namespace strumio
