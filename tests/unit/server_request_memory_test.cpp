// The bound on what requests hold: shares are taken whole or not at all, grow
// and shrink within the bound, and go back when destroyed, whichever threads
// take them. Promises are granted in the
// order they were asked for (small ones may pass), and a share grows within
// its promise whatever others hold.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <utility>
#include <vector>

#include "server/request_memory.hpp"

namespace kestrum {
namespace server_request_memory_test {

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
    RequestMemory::Hold moved = std::move(*forty);
    EXPECT_EQ(memory.held(), 50u);
    moved = std::move(*sixty);  // the 40 it held go back
    EXPECT_EQ(memory.held(), 10u);
    auto grown = memory.empty_share();
    EXPECT_TRUE(grown.resize(90));
    EXPECT_FALSE(grown.resize(91));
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

// A promise keeps its room from everyone else; the bytes held are only
// those the share grew to, and the unused rest goes back when it ends.
TEST(RequestMemory, APromisedShareGrowsWhateverOthersHold) {
  RequestMemory memory(100);
  auto turn = memory.ask(60);
  auto promised = memory.collect(*turn);
  ASSERT_TRUE(promised);
  EXPECT_FALSE(memory.collect(*turn));  // collected once
  EXPECT_EQ(memory.held(), 0u);
  EXPECT_FALSE(memory.take(41));  // the promise is kept from others
  auto other = memory.take(40);
  ASSERT_TRUE(other);
  EXPECT_TRUE(promised->resize(60));  // within its promise: never refused
  EXPECT_EQ(memory.held(), 100u);
  EXPECT_FALSE(promised->resize(61));
  EXPECT_TRUE(promised->resize(20));
  EXPECT_EQ(memory.held(), 60u);
  EXPECT_FALSE(memory.take(1));  // still promised up to 60
  EXPECT_EQ(promised->room(), 60u);
  EXPECT_TRUE(promised->resize(55));
  promised->end_promise();  // the 5 it does not use go back
  EXPECT_EQ(promised->room(), 55u);
  const auto five = memory.take(5);
  EXPECT_TRUE(five);
  EXPECT_FALSE(memory.take(1));
  EXPECT_EQ(memory.peak_held(), 100u);
}

// Turns are granted in the order they were asked for as room comes back;
// a small one passes when there is room, a larger one never does, and one
// that withdraws lets the next go.
TEST(RequestMemory, PromisesComeInTheOrderTheyWereAskedFor) {
  constexpr std::size_t u = RequestMemory::kSmallPromise;
  RequestMemory memory(100 * u);
  int wakes = 0;
  memory.on_granted([&] { ++wakes; });
  auto first = memory.collect(*memory.ask(70 * u));
  ASSERT_TRUE(first);
  const auto second = memory.ask(50 * u);
  const auto third = memory.ask(30 * u);  // would fit now, but the second was first
  const auto fourth = memory.ask(40 * u);
  EXPECT_FALSE(memory.collect(*second));
  EXPECT_FALSE(memory.collect(*third));
  EXPECT_TRUE(memory.collect(*memory.ask(u)));  // small: passes those waiting, as it fits
  EXPECT_FALSE(memory.collect(*memory.ask(31 * u)));  // never fits now: waits, behind the fourth
  EXPECT_EQ(wakes, 0);
  first.reset();  // all free: the second (50) and third (30) in turn; the fourth (40) waits
  EXPECT_EQ(wakes, 1);
  auto second_share = memory.collect(*second);
  auto third_share = memory.collect(*third);
  EXPECT_TRUE(second_share);
  EXPECT_TRUE(third_share);
  EXPECT_FALSE(memory.collect(*fourth));
  const auto fifth = memory.ask(10 * u);
  third_share.reset();
  auto fourth_share = memory.collect(*fourth);
  EXPECT_TRUE(fourth_share);
  EXPECT_FALSE(memory.collect(*fifth));  // behind the 31 that asked before it
}

// Withdrawn while waiting, a turn lets the next be granted; withdrawn once
// granted, its room goes back.
TEST(RequestMemory, AWithdrawnTurnKeepsNothing) {
  constexpr std::size_t u = RequestMemory::kSmallPromise;
  RequestMemory memory(100 * u);
  auto most = memory.take(60 * u);
  const auto waiting = memory.ask(50 * u);
  const auto next = memory.ask(40 * u);
  memory.withdraw(*waiting);
  EXPECT_TRUE(memory.collect(*next));
  const auto granted_late = memory.ask(70 * u);
  most.reset();
  memory.withdraw(*granted_late);
  EXPECT_FALSE(memory.collect(*granted_late));
  EXPECT_TRUE(memory.take(100 * u));
}

// A request is promised its body and twice as much for its arguments, never
// more than seven eighths of the bound.
TEST(RequestMemory, ARequestIsPromisedThreeTimesItsBodyUpToSevenEighths) {
  const RequestMemory memory(800);
  const std::pair<std::size_t, std::size_t> cases[] = {{0, 0}, {10, 30}, {233, 699}, {234, 700}, {800, 700}};
  for (const auto& [body, room] : cases) EXPECT_EQ(memory.request_room(body), room) << body;
}

}  // namespace
}  // namespace kestrum
