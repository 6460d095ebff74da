/*
 * Raises real signals in the test process and checks that they end a wait, not the process.
 * CatchInterrupts has to come first, as SIGINT and SIGTERM end a program by default. The interrupt
 * stays recorded until ClearInterrupt, so it is cleared before each round and once more at the
 * end.
 */
#include "platform/interrupt.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <thread>

namespace strumio::platform {
namespace {

using Clock = std::chrono::steady_clock;

TEST(Interrupt, EachSignalWakesAWaiterAndLeavesTheProcessRunning) {
  CatchInterrupts();
  for (const int number : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(number);
    ClearInterrupt();
    std::atomic<bool> woke{false};
    std::thread waiter([&] { woke = WaitForInterrupt(10000); });
    // Gives the waiter time to enter its wait, so that the signal has to wake it.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_FALSE(Interrupted());
    const auto start = Clock::now();
    ASSERT_EQ(std::raise(number), 0);
    waiter.join();
    EXPECT_TRUE(woke.load());
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(5)) << "woken, not timed out";
    EXPECT_TRUE(Interrupted()) << "the flag stays set";
    EXPECT_TRUE(WaitForInterrupt(0));
  }
  ClearInterrupt();
}

TEST(Interrupt, AWaitWithoutOneLastsTheWholeTimeout) {
  CatchInterrupts();
  ClearInterrupt();
  const auto start = Clock::now();
  EXPECT_FALSE(WaitForInterrupt(120));
  EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(120));
}

}  // namespace
}  // namespace strumio::platform
