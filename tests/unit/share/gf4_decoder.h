#pragma once

#include <cstdint>
#include <cstring>
#include <vector>

namespace strumio::test {

// A decoder of the coded segments, written from the code's definition and not from the
// encoder: GF(4) = GF(2)[x] / (x^2 + x + 1), a symbol holds its elements bit-sliced (bit
// b of byte p of the first half is bit 0 of an element, the same bit of the second half
// its bit 1), and repair symbol j is the sum over source symbols s of c(s, j) * s.
class Gf4Decoder {
 public:
  static constexpr int kSource = 64;
  static constexpr int kRepair = 8;
  static constexpr size_t kSymbolSize = 1024;
  static constexpr size_t kHalf = kSymbolSize / 2;

  // The top two bits of (s + 1) * 0x691FC53D^(j + 1) modulo 2^32.
  static int Coefficient(int s, int j) {
    uint64_t v = static_cast<uint64_t>(s) + 1;
    for (int i = 0; i <= j; ++i) v = (v * 0x691FC53Dull) & 0xFFFFFFFFull;
    return static_cast<int>(v >> 30);
  }

  static int Mul(int a, int b) {
    static const int table[4][4] = {{0, 0, 0, 0}, {0, 1, 2, 3}, {0, 2, 3, 1}, {0, 3, 1, 2}};
    return table[a][b];
  }
  static int Inverse(int a) { return a == 1 ? 1 : a == 2 ? 3 : 2; }

  // to += c * from, symbol-wise.
  static void AddScaled(uint8_t* to, const uint8_t* from, int c) {
    for (size_t p = 0; p < kHalf; ++p) {
      const uint8_t lo = from[p], hi = from[kHalf + p];
      uint8_t outLo = 0, outHi = 0;
      switch (c) {
        case 1:
          outLo = lo;
          outHi = hi;
          break;
        case 2:
          outLo = hi;
          outHi = lo ^ hi;
          break;  // (b0 + b1 x) x
        case 3:
          outLo = lo ^ hi;
          outHi = lo;
          break;  // (b0 + b1 x)(x + 1)
        default:
          break;
      }
      to[p] ^= outLo;
      to[kHalf + p] ^= outHi;
    }
  }

  // received[i]: true when symbol i arrived; symbols: 72 x 1024 bytes, arrived ones
  // filled. Returns the rank of the received system; when it is 64 and withData, the 64
  // source symbols are written to source.
  static int Solve(const std::vector<bool>& received, const uint8_t* symbols, bool withData,
                   std::vector<uint8_t>* source) {
    struct Row {
      int coef[kSource];
      std::vector<uint8_t> data;
    };
    std::vector<Row> rows;
    for (int i = 0; i < kSource + kRepair; ++i) {
      if (!received[i]) continue;
      Row row{};
      for (int s = 0; s < kSource; ++s) {
        row.coef[s] = i < kSource ? (s == i) : Coefficient(s, i - kSource);
      }
      if (withData) row.data.assign(symbols + i * kSymbolSize, symbols + (i + 1) * kSymbolSize);
      rows.push_back(std::move(row));
    }
    std::vector<int> pivotOf(kSource, -1);
    std::vector<bool> used(rows.size(), false);
    int rank = 0;
    for (int col = 0; col < kSource; ++col) {
      int pivot = -1;
      for (size_t r = 0; r < rows.size(); ++r) {
        if (!used[r] && rows[r].coef[col] != 0) {
          pivot = static_cast<int>(r);
          break;
        }
      }
      if (pivot < 0) continue;
      used[pivot] = true;
      pivotOf[col] = pivot;
      ++rank;
      Row& p = rows[pivot];
      const int inv = Inverse(p.coef[col]);
      if (inv != 1) {
        for (int s = 0; s < kSource; ++s) p.coef[s] = Mul(p.coef[s], inv);
        if (withData) {
          std::vector<uint8_t> scaled(kSymbolSize, 0);
          AddScaled(scaled.data(), p.data.data(), inv);
          p.data = scaled;
        }
      }
      for (size_t r = 0; r < rows.size(); ++r) {
        const int c = rows[r].coef[col];
        if (static_cast<int>(r) == pivot || c == 0) continue;
        for (int s = 0; s < kSource; ++s) rows[r].coef[s] ^= Mul(c, p.coef[s]);
        if (withData) AddScaled(rows[r].data.data(), p.data.data(), c);
      }
    }
    if (rank == kSource && withData && source) {
      source->assign(kSource * kSymbolSize, 0);
      for (int s = 0; s < kSource; ++s) {
        std::memcpy(source->data() + s * kSymbolSize, rows[pivotOf[s]].data.data(), kSymbolSize);
      }
    }
    return rank;
  }
};

}  // namespace strumio::test
