// The one bound on what requests hold: shares grow within it and go back
// when destroyed, whichever threads take them; reservations are granted in
// the order they were asked for (small ones may pass) and a promised share
// grows whatever others hold; when room is needed the share whose peer kept
// it waiting longest gives way once its grace has passed; waiters are
// refused as busy only once nothing has moved for long. The clock is the
// test's own: nothing waits on real time.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include <atomic>
#include <thread>
#include <utility>
#include <vector>

#include "server/budget.hpp"
#include "server/limits.hpp"

namespace kestrum {
namespace server_budget_test {

using namespace std::chrono_literals;
using Clock = RequestBudget::Clock;
using State = RequestBudget::Reservation::State;

class Budget : public ::testing::Test {
 protected:
  // A budget of `bound` bytes with a grace and a busy wait of 5 s on the test's clock.
  RequestBudget& make(std::size_t bound) {
    budget_.emplace(bound, RequestBudget::Timing{5000ms, 5000ms}, io_.get_executor(), [this] { return now_; });
    return *budget_;
  }
  void pass(Clock::duration time) {
    now_ += time;
    budget_->review();
  }
  // A share of `bytes`, promised through a reservation granted at once.
  RequestBudget::Hold promised(std::size_t bytes) {
    auto reservation = budget_->reserve(bytes, [] {});
    EXPECT_EQ(reservation->state(), State::granted);
    return std::move(*reservation->take());
  }

  boost::asio::io_context io_;  // never run: the test reviews by hand
  Clock::time_point now_ = Clock::now();
  std::optional<RequestBudget> budget_;
};

TEST_F(Budget, SharesStayWithinTheBoundAndGoBack) {
  RequestBudget& budget = make(100);
  {
    auto sixty = budget.empty();
    ASSERT_TRUE(sixty.resize(60));
    auto other = budget.empty();
    EXPECT_FALSE(other.resize(41));  // refused whole: nothing taken
    EXPECT_EQ(budget.held(), 60u);
    EXPECT_TRUE(other.resize(40));
    EXPECT_FALSE(sixty.resize(61));
    EXPECT_EQ(sixty.bytes(), 60u);
    EXPECT_TRUE(sixty.resize(10));  // gives 50 back
    EXPECT_EQ(budget.held(), 50u);
    RequestBudget::Hold moved = std::move(other);
    moved = std::move(sixty);  // the 40 it held go back
    EXPECT_EQ(budget.held(), 10u);
    EXPECT_FALSE(budget.over());
    moved.force(150);  // an answer already made: held whatever the bound
    EXPECT_TRUE(budget.over());
    EXPECT_EQ(budget.peak_held(), 150u);
  }
  EXPECT_EQ(budget.held(), 0u);
  EXPECT_FALSE(budget.empty().resize(101));
}

TEST_F(Budget, ThreadsNeverTakeMoreThanTheBound) {
  constexpr std::size_t kBound = 1000;
  RequestBudget& budget = make(kBound);
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 20'000; ++i) {
        auto share = budget.empty();
        if (!share.resize(static_cast<std::size_t>(37 + t * 29 + i % 50))) continue;
        if (i % 3 == 0) share.resize(share.bytes() / 2);
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_LE(budget.peak_held(), kBound);
  EXPECT_EQ(budget.held(), 0u);
}

// A promise keeps its room from everyone else; the bytes held are only those
// the share grew to, and the unused rest goes back when it ends.
TEST_F(Budget, APromisedShareGrowsWhateverOthersHold) {
  RequestBudget& budget = make(100);
  auto share = promised(60);
  EXPECT_EQ(budget.held(), 0u);
  auto other = budget.empty();
  EXPECT_FALSE(other.resize(41));  // the promise is kept from others
  EXPECT_TRUE(other.resize(40));
  EXPECT_TRUE(share.resize(60));  // within its promise: never refused
  EXPECT_FALSE(share.resize(61));
  EXPECT_TRUE(share.resize(55));
  share.end_promise();  // the 5 it does not use go back
  EXPECT_TRUE(budget.empty().resize(5));
  auto more = promised(5);
  share.merge(std::move(more));
  EXPECT_TRUE(share.resize(60));
  EXPECT_EQ(budget.held(), 100u);
}

// Reservations are granted in the order they were asked for as room comes
// back; a small one passes when there is room, a larger one never does, and
// one that leaves lets the next go. Each waiter is woken once.
TEST_F(Budget, ReservationsComeInTheOrderTheyWereAskedFor) {
  constexpr std::size_t u = RequestBudget::kSmall;
  make(100 * u);
  std::vector<int> woken;
  const auto reserve = [&](std::size_t bytes, int who) {
    return budget_->reserve(bytes * u, [&woken, who] { woken.push_back(who); });
  };
  auto first = promised(70 * u);
  const auto second = reserve(50, 2);
  const auto third = reserve(30, 3);  // would fit now, but the second came first
  auto fourth = reserve(40, 4);
  EXPECT_EQ(third->state(), State::waiting);
  EXPECT_EQ(reserve(1, 5)->state(), State::granted);  // small: passes those waiting, as it fits
  const auto sixth = reserve(31, 6);                   // never fits now: waits behind the fourth
  first.release();  // all free: the second (50) and third (30) in turn; the fourth (40) waits
  EXPECT_EQ(woken, (std::vector<int>{2, 3}));
  auto third_share = third->take();
  ASSERT_TRUE(third_share);
  EXPECT_FALSE(third->take());  // taken once
  fourth.reset();  // leaves: the sixth is next, and does not fit yet
  EXPECT_EQ(sixth->state(), State::waiting);
  third_share->release();
  EXPECT_EQ(woken, (std::vector<int>{2, 3, 6}));
  EXPECT_EQ(second->state(), State::granted);
}

// When someone needs room, the share whose peer has kept it waiting longest
// gives way once that wait reaches the grace: only the time its owner waited
// for the peer counts, and a share the server paused, or whose request runs,
// is never asked.
TEST_F(Budget, TheShareItsPeerKeptWaitingLongestGivesWay) {
  make(100);
  std::vector<std::string> gave_way;
  const auto holder = [&](const std::string& name, std::size_t bytes) {
    auto share = budget_->empty();
    EXPECT_TRUE(share.resize(bytes));
    share.on_give_way([&gave_way, name] { gave_way.push_back(name); });
    return share;
  };
  auto trickler = holder("trickler", 30);
  auto stalled = holder("stalled", 30);
  auto paused = holder("paused", 20);
  auto running = holder("running", 20);
  running.running(true);
  running.waiting_for_peer();
  trickler.waiting_for_peer();
  pass(3s);
  trickler.peer_moved();  // 3 s waited in all
  stalled.waiting_for_peer();
  pass(4s);
  EXPECT_TRUE(gave_way.empty()) << "nobody needs room";
  trickler.waiting_for_peer();
  auto waiter = budget_->reserve(40, [] {});
  EXPECT_EQ(waiter->state(), State::waiting);
  pass(500ms);
  EXPECT_TRUE(gave_way.empty()) << "the stalled one has waited 4.5 s, the trickler 3.5 s";
  pass(1s);
  EXPECT_EQ(gave_way, (std::vector<std::string>{"stalled"}));
  pass(10s);
  EXPECT_EQ(gave_way, (std::vector<std::string>{"stalled"})) << "one at a time, until its room is back";
  stalled.release();
  EXPECT_EQ(waiter->state(), State::waiting);  // 30 back, 40 needed
  pass(1ms);
  EXPECT_EQ(gave_way, (std::vector<std::string>{"stalled", "trickler"}));
  trickler.release();
  EXPECT_EQ(waiter->state(), State::granted);
}

// A waiter is refused as busy only when nothing has moved for the busy wait:
// bytes arriving, room coming back, a grant, a run beginning or ending, or a
// running request that holds room all keep it waiting.
TEST_F(Budget, WaitersAreRefusedOnlyWhenNothingMoves) {
  constexpr std::size_t u = RequestBudget::kSmall;
  make(100 * u);
  auto queued = promised(60 * u);  // read whole, waiting for its thread
  auto saving = promised(30 * u);
  saving.running(true);
  bool refused = false;
  auto waiter = budget_->reserve(50 * u, [&] { refused = true; });
  pass(30s);
  EXPECT_FALSE(refused) << "a running request holding room is the server's pace";
  EXPECT_EQ(waiter->state(), State::waiting);
  saving.running(false);
  pass(4s);
  auto reading = budget_->empty();
  ASSERT_TRUE(reading.resize(5 * u));
  reading.waiting_for_peer();
  reading.peer_moved();  // its bytes came: a move
  pass(4s);
  EXPECT_FALSE(refused);
  pass(1s + 1ms);
  EXPECT_TRUE(refused);
  EXPECT_EQ(waiter->state(), State::refused);
  EXPECT_FALSE(waiter->take());
}

TEST(Limits, ARequestIsPromisedThreeTimesItsBodyWithinSevenEighths) {
  const Limits limits = Limits::for_bound(800);
  EXPECT_EQ(limits.largest_request, 233u);
  EXPECT_EQ(Limits::request_room(limits.largest_request), 699u);
  EXPECT_LE(Limits::request_room(limits.largest_request), 800u - 800u / 8);
  EXPECT_EQ(Limits::for_bound(std::size_t{1} << 30).largest_request, 313174698u);
  EXPECT_EQ(limits.unread_answers, 100u);
}

}  // namespace server_budget_test
}  // namespace kestrum
