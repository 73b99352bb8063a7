// A run's control: the work it counts from many threads, the limit that ends
// it, the stop that ends it, and the stops that reach a group of runs or all.
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "lumic/run_control.hpp"

namespace kestrum {
namespace run_control_test {

TEST(RunControl, CountsWorkFromEveryThreadAndEndsPastItsLimit) {
  RunControl run(1e6);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&run] {
      for (int i = 0; i < 1000; ++i) run.charge(25.0);
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(run.work_done(), 4 * 1000 * 25.0);

  run.charge(1e6 - run.work_done());  // exactly at the limit: still within
  try {
    run.charge(1.0);
    FAIL() << "no limit reached";
  } catch (const WorkLimitReached& e) {
    EXPECT_EQ(e.limit(), 1e6);
    EXPECT_STREQ(e.what(), "the run reached its work limit of 1e+06 ray-surface crossings");
  }
  EXPECT_FALSE(run.stop_requested()) << "a limit is not a stop";
}

TEST(RunControl, AStopEndsTheNextCountOrCheck) {
  RunControl run;
  run.charge(1e12);  // without a limit any amount goes
  run.check();
  EXPECT_EQ(run.work_after_stop(), 0.0);
  run.request_stop();
  EXPECT_THROW(run.check(), RunStopped);
  try {
    run.charge(0.0);
    FAIL() << "not stopped";
  } catch (const WorkLimitReached&) {
    FAIL() << "a stop is not a limit";
  } catch (const RunStopped&) {
  }
  // The piece under way when the stop came is counted after it, a second
  // stop counts from the first.
  EXPECT_THROW(run.charge(300.0), RunStopped);
  run.request_stop();
  EXPECT_THROW(run.charge(200.0), RunStopped);
  EXPECT_EQ(run.work_after_stop(), 500.0);
  // Pieces run without a control by tests and the headless export.
  charge(nullptr, 1e300);
  check(nullptr);
}

TEST(LiveRuns, AGroupsStopReachesItsListedRunsOnly) {
  LiveRuns live;
  RunControl optimisation(1e9, StopGroup::optimisation);
  RunControl update(1e9, StopGroup::update);
  RunControl analysis(1e9, StopGroup::requester);
  RunControl finished(1e9, StopGroup::optimisation);
  { const LiveRuns::Listing gone(live, finished); }
  const LiveRuns::Listing a(live, optimisation), b(live, update), c(live, analysis);
  live.stop(StopGroup::optimisation);
  EXPECT_TRUE(optimisation.stop_requested());
  EXPECT_FALSE(update.stop_requested());
  EXPECT_FALSE(analysis.stop_requested());
  EXPECT_FALSE(finished.stop_requested()) << "a run no longer listed";
  live.stop(StopGroup::update);
  EXPECT_TRUE(update.stop_requested());
  EXPECT_FALSE(analysis.stop_requested()) << "analyses answer only to their requester";

  // Closing stops every run, those listed later too.
  live.stop_all();
  EXPECT_TRUE(analysis.stop_requested());
  RunControl late;
  const LiveRuns::Listing d(live, late);
  EXPECT_TRUE(late.stop_requested());
}

}  // namespace
}  // namespace kestrum
