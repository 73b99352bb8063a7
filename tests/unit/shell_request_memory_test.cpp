// The bound on what requests hold: shares are taken whole or not at all, grow
// and shrink within the bound, split without changing the total, and go back
// when destroyed, whichever threads take them. Promises are granted in the
// order they were asked for (small ones may pass), and a share grows within
// its promise whatever others hold.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <utility>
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
  // Split off, the message takes the promise along and the total stays.
  RequestMemory::Hold message = promised->split(15);
  EXPECT_EQ(message.room() + promised->room(), 60u);
  EXPECT_TRUE(message.resize(55));
  EXPECT_FALSE(memory.take(1));
  message.end_promise();
  EXPECT_EQ(message.room(), 55u);
  EXPECT_TRUE(memory.take(0));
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

// A waiter is granted when another thread gives room back, or gives up at
// its deadline (or when asked to) with nothing kept.
TEST(RequestMemory, AWaiterIsGrantedOrGivesUp) {
  using namespace std::chrono_literals;
  constexpr std::size_t u = RequestMemory::kSmallPromise;
  RequestMemory memory(100 * u);
  auto all = memory.take(100 * u);
  std::thread release([&] { all.reset(); });
  auto granted = memory.wait(memory.ask(80 * u), std::chrono::steady_clock::now() + 600s, {}, 10ms);
  release.join();
  ASSERT_TRUE(granted);
  EXPECT_EQ(granted->room(), 80 * u);
  EXPECT_FALSE(memory.wait(memory.ask(30 * u), std::chrono::steady_clock::now(), {}, 10ms));
  EXPECT_FALSE(memory.wait(memory.ask(30 * u), std::chrono::steady_clock::now() + 600s, [] { return true; }, 1ms));
  granted.reset();
  EXPECT_TRUE(memory.take(100 * u));  // nothing stayed promised to those who gave up
}

}  // namespace
}  // namespace kestrum
