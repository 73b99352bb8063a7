// Memory is given back once, after the last request has ended and the
// program has stayed quiet; never while a request runs.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>

#include "shell/idle_trim.hpp"

namespace kestrum {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

bool eventually(const std::function<bool()>& condition) {
  const auto deadline = Clock::now() + 10s;
  while (!condition()) {
    if (Clock::now() > deadline) return false;
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

TEST(IdleTrimmer, TrimsOnceAfterTheLastRequestAndNeverWhileOneRuns) {
  std::atomic<int> trims{0};
  IdleTrimmer trimmer(20ms, [&] { ++trims; });
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(trims, 0) << "nothing has run yet";

  {
    IdleTrimmer::Busy first(trimmer);
    {
      IdleTrimmer::Busy second(trimmer);
    }
    std::this_thread::sleep_for(200ms);  // ten quiet periods, but `first` still runs
    EXPECT_EQ(trims, 0);
  }
  ASSERT_TRUE(eventually([&] { return trims == 1; }));
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(trims, 1) << "no new work, no new trim";

  { IdleTrimmer::Busy again(trimmer); }
  ASSERT_TRUE(eventually([&] { return trims == 2; }));
}

TEST(IdleTrimmer, RequestsCloserThanTheQuietPeriodPutTheTrimOff) {
  std::atomic<int> trims{0};
  IdleTrimmer trimmer(300ms, [&] { ++trims; });
  const auto start = Clock::now();
  while (Clock::now() - start < 600ms) {
    { IdleTrimmer::Busy request(trimmer); }
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(trims, 0);
  ASSERT_TRUE(eventually([&] { return trims == 1; }));
}

}  // namespace
}  // namespace kestrum
