#include "common/fragment_buffer_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <future>
#include <thread>
#include <vector>

namespace strumio {
namespace {

using namespace std::chrono_literals;

// The bound of a request's memory: with every buffer out, Take waits; a buffer given back
// (in any order) is handed out again, and no more memory is ever made than the count.
TEST(FragmentBufferPool, TakeWaitsWhileAllAreOutAndReusesWhatComesBack) {
  auto pool = FragmentBufferPool::Create(3, 8192);
  std::vector<FragmentBufferPool::Buffer> out;
  for (int i = 0; i < 3; ++i) out.push_back(pool->Take());
  EXPECT_EQ(pool->Available(), 0u);
  for (const auto& buffer : out) {
    EXPECT_EQ(reinterpret_cast<uintptr_t>(buffer.data()) % FragmentBufferPool::kAlignment, 0u);
    EXPECT_EQ(buffer.size(), 8192u);
  }
  char* const middle = out[1].data();

  std::atomic<bool> taken{false};
  auto waiter = std::async(std::launch::async, [&] {
    FragmentBufferPool::Buffer buffer = pool->Take();
    taken = true;
    return buffer.data();
  });
  std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(taken) << "a fourth buffer while three are out";
  out[1].Release();
  ASSERT_EQ(waiter.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(waiter.get(), middle) << "the buffer given back is the one handed out";
  EXPECT_EQ(pool->Allocated(), 3u);
  out.clear();
  EXPECT_EQ(pool->Available(), 3u);
}

TEST(FragmentBufferPool, ABufferKeepsItsPoolAliveAfterItsOwnerLetGo) {
  auto pool = FragmentBufferPool::Create(2, 4096);
  std::weak_ptr<FragmentBufferPool> watch = pool;
  FragmentBufferPool::Buffer kept = pool->Take();
  FragmentBufferPool::Buffer moved = std::move(kept);
  EXPECT_FALSE(kept);
  pool.reset();  // the downloader is gone, the saver still holds a fragment
  ASSERT_FALSE(watch.expired());
  moved.data()[4095] = 'x';
  moved.Release();
  EXPECT_TRUE(watch.expired());
}

}  // namespace
}  // namespace strumio
