#include "share/source_guard.h"

#include <gtest/gtest.h>

namespace strumio {
namespace {

using Verdict = SourceGuard::Verdict;

// Trust comes with a handshake, lasts while the address keeps asking, and lapses after a
// quiet spell, taking the stranger's credit with it.
TEST(SourceGuard, TrustLastsWhileUsedAndLapsesWhenQuiet) {
  SourceGuard guard;
  constexpr uint32_t a = 0x0100000A;
  guard.Received(a, 100, 0);
  EXPECT_EQ(guard.MaySend(a, 300, 0), Verdict::kSend);
  EXPECT_EQ(guard.MaySend(a, 1, 0), Verdict::kUntrusted) << "three times 100 is spent";
  guard.HandShake(a, 10);
  EXPECT_EQ(guard.MaySend(a, 100000, 10), Verdict::kSend);
  guard.Received(a, 40, SourceGuard::kTrustMs - 1);  // a request keeps the trust
  EXPECT_EQ(guard.MaySend(a, 100000, 2 * SourceGuard::kTrustMs - 2), Verdict::kSend);
  EXPECT_EQ(guard.MaySend(a, 1, 2 * SourceGuard::kTrustMs - 1), Verdict::kUntrusted)
      << "quiet for the whole trust span";
  EXPECT_TRUE(guard.Covers(a, 0, 2 * SourceGuard::kTrustMs));
  EXPECT_FALSE(guard.Covers(a, 1, 2 * SourceGuard::kTrustMs));
}

// A flood of forged sources costs bounded memory and pushes out other strangers, never an
// address that shook hands while strangers are left to forget.
TEST(SourceGuard, AFloodOfStrangersIsBoundedAndLeavesTheTrusted) {
  SourceGuard guard;
  constexpr uint32_t trusted = 0x0200000A;
  guard.HandShake(trusted, 0);
  for (uint32_t i = 0; i < 100000; ++i) {
    guard.Received(0x0B000000 + i, 28, 1);
    guard.MaySend(0x0B000000 + i, 84, 1);
    ASSERT_LE(guard.Remembered(), SourceGuard::kMaxUntrusted + SourceGuard::kMaxTrusted);
  }
  EXPECT_EQ(guard.MaySend(trusted, 100000, 2), Verdict::kSend);
  // A forgotten stranger starts again from nothing.
  EXPECT_EQ(guard.MaySend(0x0B000000, 1, 2), Verdict::kUntrusted);
}

// The rate holds per address with a burst of kBurstMs; other addresses have their own.
TEST(SourceGuard, RatePerAddress) {
  constexpr uint64_t kRate = 1000000;  // bytes per second
  SourceGuard guard(kRate);
  constexpr uint32_t a = 0x0300000A, b = 0x0400000A;
  guard.HandShake(a, 0);
  guard.HandShake(b, 0);
  uint64_t sent = 0;
  for (uint32_t tick = 0; tick < 1000; ++tick) {
    while (guard.MaySend(a, 1000, tick) == Verdict::kSend) sent += 1000;
  }
  EXPECT_GE(sent, kRate * 999 / 1000);
  EXPECT_LE(sent, kRate * (1000 + SourceGuard::kBurstMs) / 1000 + 1000);
  EXPECT_EQ(guard.MaySend(a, 1000, 999), Verdict::kRate);
  EXPECT_EQ(guard.MaySend(b, 1000, 999), Verdict::kSend);
}

}  // namespace
}  // namespace strumio
