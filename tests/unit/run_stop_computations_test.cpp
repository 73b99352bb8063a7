// The long computations read their run's stop as they work: a Monte Carlo run
// keeps the samples finished before the stop, a sensitivity table and the MTF
// computations end with RunStopped, and without a run nothing stops them.
#include <gtest/gtest.h>

#include <vector>

#include "diffraction/mtf_curves.hpp"
#include "diffraction/through_focus.hpp"
#include "optim/monte_carlo.hpp"
#include "optim/sensitivity.hpp"
#include "lumic/run_control.hpp"
#include "unit/fixtures_s60.hpp"

namespace kestrum {
namespace run_stop_computations_test {

const std::vector<double> kFields{0.0, 1.0};
const std::vector<double> kWavelengths{0.48, 0.5876, 0.65};

std::vector<JsTolSpec> specs(std::size_t count) {
  std::vector<JsTolSpec> out;
  for (std::size_t i = 0; i < count; ++i) out.push_back({i % 2, i % 2 == 0 ? "radius" : "thickness", 0.01, "", true});
  return out;
}

TEST(RunStopComputations, MonteCarloKeepsTheSamplesFinishedBeforeTheStop) {
  const auto surfaces = fixtures::s60();
  RunControl first;
  const ToleranceDesign design{surfaces, kFields, kWavelengths, 1, true, true, {}, &first};
  SampleEngine engine(11);
  // Raised as sample 100 is reported: the next sample ends at its first field.
  const auto merits = monte_carlo_worker(design, specs(4), 5000, Distribution::normal, engine,
                                         [&](std::uint64_t done, std::uint64_t) {
                                           if (done == 100) first.request_stop();
                                         });
  EXPECT_EQ(merits.size(), 100u);

  // The whole run answers the statistics of those samples.
  RunControl second;
  const ToleranceDesign again_design{surfaces, kFields, kWavelengths, 1, true, true, {}, &second};
  SampleEngine again(11);
  const MonteCarloResult result = run_monte_carlo(
      again_design, specs(4), 5000, Distribution::normal, again,
      [&](std::uint64_t done, std::uint64_t) {
        if (done == 150) second.request_stop();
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
  RunControl run;
  run.request_stop();
  const ToleranceDesign design{surfaces, kFields, kWavelengths, 1, false, true, {}, &run};
  EXPECT_THROW(run_sensitivity(design, specs(8)), RunStopped);
  for (std::uint64_t method = 0; method < kMtfMethodCount; ++method)
    EXPECT_THROW(compute_mtf_curves_worker(surfaces, kFields, kWavelengths, 1, method, {}, &run), RunStopped)
        << method;
  EXPECT_THROW(through_focus_mtf(surfaces, 0.0, 0.5876, 20.0, 0.2, 21, 16, 30.0, {}, &run), RunStopped);
}

}  // namespace
}  // namespace kestrum
