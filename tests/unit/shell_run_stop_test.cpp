// Each run has its own stop: a stop for everyone reaches every run in
// progress, a run that starts (and clears its flag) leaves the others' alone,
// and a request that came while a run was starting holds.
#include <gtest/gtest.h>

#include "optim/stop_flag.hpp"

namespace kestrum {
namespace {

TEST(RunStop, EachRunHasItsOwnFlagAndAStopReachesAll) {
  RunStop first;
  RunStop second;
  RunStop finished;
  { const RunScope gone(finished); }
  const RunScope a(first);
  EXPECT_EQ(&optimization_stop_flag(), &first.flag());
  {
    const RunScope b(second);  // the same thread, one run inside another
    EXPECT_EQ(&optimization_stop_flag(), &second.flag());
    request_optimization_stop();
    clear_optimization_stop();  // the second run starting clears its own flag only
    EXPECT_FALSE(second.flag());
  }
  EXPECT_EQ(&optimization_stop_flag(), &first.flag());
  EXPECT_TRUE(first.flag());
  EXPECT_TRUE(optimization_stop_requested());
  EXPECT_FALSE(finished.flag()) << "a run that has ended is not stopped";
}

TEST(RunStop, ARequestHoldsOverTheClearAtTheStartOfARun) {
  RunStop run;
  run.request();
  run.flag() = false;  // the run clears its flag as it starts
  run.hold();
  EXPECT_TRUE(run.flag());

  RunStop untouched;
  untouched.flag() = false;
  untouched.hold();
  EXPECT_FALSE(untouched.flag());
}

// An analysis run (an MTF refresh, a command-thread request) ends when its
// own stop is requested, never at the page's Stop meant for optimisations.
TEST(RunStop, ARunThatIgnoresTheUserStopEndsOnlyAtItsOwn) {
  RunStop analysis;
  const RunScope scope(analysis, UserStop::ignores);
  EXPECT_EQ(run_stop_flag(), &analysis.flag());
  request_optimization_stop();
  EXPECT_FALSE(analysis.flag());
  analysis.request();
  EXPECT_THROW(throw_if_stopped(run_stop_flag()), RunStopped);
}

TEST(RunStop, OutsideAnyRunTheProcessFlagServes) {
  clear_optimization_stop();
  EXPECT_EQ(current_run(), nullptr);
  EXPECT_EQ(run_stop_flag(), nullptr);
  request_optimization_stop();
  EXPECT_TRUE(optimization_stop_requested());
  clear_optimization_stop();
  EXPECT_FALSE(optimization_stop_requested());
}

}  // namespace
}  // namespace kestrum
