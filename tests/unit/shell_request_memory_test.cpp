// The bound on what requests hold: shares are taken whole or not at all, grow
// and shrink within the bound, split without changing the total, and go back
// when destroyed, whichever threads take them.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "shell/request_memory.hpp"

namespace kestrum {
namespace {

TEST(RequestMemory, SharesStayWithinTheBound) {
  RequestMemory memory(100);
  {
    auto sixty = memory.take(60);
    ASSERT_TRUE(sixty);
    EXPECT_FALSE(memory.take(41));  // refused whole: nothing taken
    EXPECT_EQ(memory.held(), 60u);
    auto forty = memory.take(40);
    ASSERT_TRUE(forty);
    EXPECT_FALSE(memory.take(1));
    EXPECT_TRUE(memory.take(0));
    EXPECT_FALSE(sixty->resize(61));
    EXPECT_EQ(sixty->bytes(), 60u);
    EXPECT_TRUE(sixty->resize(10));  // gives 50 back
    EXPECT_EQ(memory.held(), 50u);
    RequestMemory::Hold part = forty->split(25);
    EXPECT_EQ(part.bytes(), 25u);
    EXPECT_EQ(forty->bytes(), 15u);
    EXPECT_EQ(memory.held(), 50u);
    RequestMemory::Hold rest = forty->split(1000);  // at most all of it
    EXPECT_EQ(rest.bytes(), 15u);
    EXPECT_EQ(forty->bytes(), 0u);
    RequestMemory::Hold moved = std::move(part);
    EXPECT_EQ(memory.held(), 50u);
    moved = std::move(rest);  // the 25 it held go back
    EXPECT_EQ(memory.held(), 25u);
    auto grown = memory.empty_share();
    EXPECT_TRUE(grown.resize(75));
    EXPECT_FALSE(grown.resize(76));
  }
  EXPECT_EQ(memory.held(), 0u);
  EXPECT_FALSE(memory.take(101));
  EXPECT_FALSE(RequestMemory(10).take(SIZE_MAX));
}

TEST(RequestMemory, ThreadsNeverTakeMoreThanTheBound) {
  constexpr std::size_t kBound = 1000;
  RequestMemory memory(kBound);
  std::atomic<std::size_t> most{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 20'000; ++i) {
        auto share = memory.take(static_cast<std::size_t>(37 + t * 29 + i % 50));
        if (!share) continue;
        std::size_t seen = memory.held();
        for (std::size_t before = most.load(); seen > before && !most.compare_exchange_weak(before, seen);) {
        }
        if (i % 3 == 0) share->resize(share->bytes() / 2);
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_LE(most.load(), kBound);
  EXPECT_EQ(memory.held(), 0u);
}

}  // namespace
}  // namespace kestrum
