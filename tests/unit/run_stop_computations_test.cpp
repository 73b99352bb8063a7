// The long computations read their run's stop between their pieces of work:
// a Monte Carlo run keeps the samples finished before the stop, a
// sensitivity table and the MTF computations end with RunStopped, and outside
// any run nothing stops them.
#include <gtest/gtest.h>

#include <atomic>
#include <vector>

#include "diffraction/mtf_curves.hpp"
#include "diffraction/through_focus.hpp"
#include "optim/monte_carlo.hpp"
#include "optim/sensitivity.hpp"
#include "optim/stop_flag.hpp"
#include "unit/fixtures_s60.hpp"

namespace kestrum {
namespace {

const std::vector<double> kFields{0.0, 1.0};
const std::vector<double> kWavelengths{0.48, 0.5876, 0.65};

std::vector<JsTolSpec> specs(std::size_t count) {
  std::vector<JsTolSpec> out;
  for (std::size_t i = 0; i < count; ++i) out.push_back({i % 2, i % 2 == 0 ? "radius" : "thickness", 0.01, "", true});
  return out;
}

TEST(RunStopComputations, MonteCarloKeepsTheSamplesFinishedBeforeTheStop) {
  const auto surfaces = fixtures::s60();
  std::atomic<bool> stop{false};
  const ToleranceDesign design{surfaces, kFields, kWavelengths, 1, true, true, {}, &stop};
  SampleEngine engine(11);
  // Raised as sample 100 is reported: the next sample ends at its first field.
  const auto merits = monte_carlo_worker(design, specs(4), 5000, Distribution::normal, engine,
                                         [&](std::uint64_t done, std::uint64_t) {
                                           if (done == 100) stop = true;
                                         });
  EXPECT_EQ(merits.size(), 100u);

  // The whole run answers the statistics of those samples.
  stop = false;
  SampleEngine again(11);
  const MonteCarloResult result = run_monte_carlo(
      design, specs(4), 5000, Distribution::normal, again,
      [&](std::uint64_t done, std::uint64_t) {
        if (done == 150) stop = true;
      });
  EXPECT_EQ(result.n_samples, 150u);
  EXPECT_EQ(result.n_bins, kHistogramBins);
  // The answer says it was stopped, after how many of how many.
  EXPECT_TRUE(result.stopped);
  EXPECT_EQ(result.n_run, 150u);
  EXPECT_EQ(result.n_requested, 5000u);
}

TEST(RunStopComputations, SensitivityAndTheMtfComputationsEndWithRunStopped) {
  const auto surfaces = fixtures::s60();
  std::atomic<bool> stop{true};
  const ToleranceDesign design{surfaces, kFields, kWavelengths, 1, false, true, {}, &stop};
  EXPECT_THROW(run_sensitivity(design, specs(8)), RunStopped);

  RunStop run;
  const RunScope scope(run, UserStop::ignores);
  run.request();
  for (std::uint64_t method = 0; method < kMtfMethodCount; ++method)
    EXPECT_THROW(compute_mtf_curves_worker(surfaces, kFields, kWavelengths, 1, method), RunStopped)
        << method;
  EXPECT_THROW(through_focus_mtf(surfaces, 0.0, 0.5876, 20.0, 0.2, 21, 16, 30.0), RunStopped);
}

// Tests and the headless export run outside any server run: a stop raised
// for everyone (the process-wide flag) does not end their computations.
TEST(RunStopComputations, OutsideARunNothingStops) {
  request_optimization_stop();
  const auto surfaces = fixtures::s60();
  EXPECT_EQ(run_stop_flag(), nullptr);
  const auto curves = compute_mtf_curves_worker(surfaces, kFields, kWavelengths, 1, 0);
  ASSERT_EQ(curves.size(), kMtfMethodCount);
  EXPECT_EQ(curves[0].size(), kFields.size());
  clear_optimization_stop();
}

}  // namespace
}  // namespace kestrum
