// Monte Carlo tolerancing: sample counts, progress, draws, statistics and the
// distribution of the S60 singlet's merit under a random image gap.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <utility>
#include <vector>

#include "optim/monte_carlo.hpp"
#include "unit/fixtures_s60.hpp"
#include "unit/tolerance_reference.hpp"

namespace kestrum {
namespace tolerance_monte_carlo_test {

const std::vector<double> kOnAxis{0.0};
const std::vector<double> kPrimary{0.5876};
constexpr double kInf = std::numeric_limits<double>::infinity();

// Requests are clamped to 10 … 5000, and none at all means 500. Only the exact word "uniform"
// selects the uniform distribution; other spellings and a missing value give the normal one.
TEST(MonteCarlo, SampleCountAndDistribution) {
  struct Case {
    std::optional<std::uint64_t> requested;
    std::uint64_t count;
  };
  for (const Case& c : {Case{0, 10}, Case{3, 10}, Case{10, 10}, Case{120, 120}, Case{5000, 5000},
                        Case{6000, 5000}, Case{std::nullopt, 500}})
    EXPECT_EQ(sample_count(c.requested), c.count) << c.requested.value_or(999999);
  EXPECT_EQ(distribution_of("uniform"), Distribution::uniform);
  for (const std::optional<std::string>& other :
       {std::optional<std::string>("Uniform"), std::optional<std::string>("normal"),
        std::optional<std::string>(""), std::optional<std::string>()})
    EXPECT_EQ(distribution_of(other), Distribution::normal) << other.value_or("(none)");
}

// The last report always carries the full count, and at 150 it coincides with a multiple of 50 and
// must come only once. With 10 samples it is the sole report.
TEST(MonteCarlo, ProgressEveryFiftySamplesAndAtTheEnd) {
  const auto surfaces = fixtures::s60();
  const ToleranceDesign design{surfaces, kOnAxis, kPrimary, 0, false, false};
  struct Case {
    std::uint64_t count;
    std::vector<std::uint64_t> done;
  };
  for (const Case& c : {Case{120, {50, 100, 120}}, Case{10, {10}}, Case{150, {50, 100, 150}}}) {
    std::vector<std::uint64_t> done;
    SampleEngine engine(7);
    const auto merits = monte_carlo_worker(design, {}, c.count, Distribution::normal, engine,
                                           [&](std::uint64_t d, std::uint64_t total) {
                                             EXPECT_EQ(total, c.count);
                                             done.push_back(d);
                                           });
    EXPECT_EQ(merits.size(), c.count);
    EXPECT_EQ(done, c.done);
  }
}

TEST(MonteCarlo, PercentileIndexes) {
  struct Case {
    std::size_t count;
    std::size_t p80, p90, p95, p99;
  };
  for (const Case& c : {Case{500, 400, 450, 475, 495}, Case{10, 8, 9, 9, 9}, Case{1, 0, 0, 0, 0}}) {
    EXPECT_EQ(percentile_index(c.count, 0.8), c.p80) << c.count;
    EXPECT_EQ(percentile_index(c.count, 0.9), c.p90) << c.count;
    EXPECT_EQ(percentile_index(c.count, 0.95), c.p95) << c.count;
    EXPECT_EQ(percentile_index(c.count, 0.99), c.p99) << c.count;
  }
}

TEST(MonteCarlo, StatisticsOfTheFiniteMerits) {
  // 1 … 10 shuffled, with a lost variant and a NaN that are dropped.
  const MonteCarloResult r =
      summarise_merits({7, 3, kInf, 10, 1, 5, 2, std::nan(""), 9, 4, 6, 8}, 0.5);
  // Twelve merits go in, but only the ten finite ones count here and in the statistics.
  EXPECT_EQ(r.n_samples, 10u);
  EXPECT_EQ(r.nominal_merit, 0.5);
  EXPECT_EQ(r.mean, 5.5);
  // Divides by n, not n − 1: for 1 … 10 the squared deviations sum to 82.5, and 82.5/10 = 8.25.
  EXPECT_DOUBLE_EQ(r.std_dev, std::sqrt(8.25));
  EXPECT_EQ(r.p80, 9.0);
  EXPECT_EQ(r.p90, 10.0);
  EXPECT_EQ(r.p99, 10.0);
  ASSERT_EQ(r.n_bins, 20u);
  ASSERT_EQ(r.hist_bins.size(), 20u);
  EXPECT_EQ(r.hist_bins[0], 1.0);
  // Bins are named by their lower edges, with a width of (10 − 1)/20 = 0.45.
  EXPECT_DOUBLE_EQ(r.hist_bins[19], 1.0 + 19 * 0.45);
  // A merit of 6 falls at 5/0.45 = 11.1, so in bin 11. The merit 10 would give 20, one past the
  // end, and is kept in bin 19.
  const std::vector<std::uint64_t> counts{1, 0, 1, 0, 1, 0, 1, 0, 1, 0, 0, 1, 0, 1, 0, 1, 0, 1, 0, 1};
  EXPECT_EQ(r.hist_counts, counts);  // the largest merit lands in the last bin
}

TEST(MonteCarlo, NoActiveSpecificationRepeatsTheNominal) {
  const auto surfaces = fixtures::s60();
  SampleEngine engine(1);
  // One specification is switched off and the other has a zero tolerance, so neither draws
  // anything.
  const std::vector<JsTolSpec> specs{fixtures::tol_spec(0, "radius", 0.1, "", false), fixtures::tol_spec(1, "thickness", 0.0)};
  const MonteCarloResult r = run_monte_carlo({surfaces, kOnAxis, kPrimary, 0, false, false}, specs, 3,
                                             Distribution::normal, engine, nullptr);
  EXPECT_EQ(r.n_samples, 10u);
  // Three asked for, ten run (the least), none stopped.
  EXPECT_EQ(r.n_requested, 10u);
  EXPECT_EQ(r.n_run, 10u);
  EXPECT_FALSE(r.stopped);
  EXPECT_NEAR(r.nominal_merit, 2.330021e-4, 1e-9);
  // Adding ten equal numbers and dividing by ten may round, so the mean is compared with a
  // tolerance while the percentiles, taken straight from the list, are exact.
  EXPECT_NEAR(r.mean, r.nominal_merit, 1e-15 * r.nominal_merit);
  EXPECT_NEAR(r.std_dev, 0.0, 1e-18);
  for (const double p : {r.p80, r.p90, r.p95, r.p99}) EXPECT_EQ(p, r.nominal_merit);
  EXPECT_EQ(r.hist_counts[0], 10u);
  // All merits are equal, so the spread is zero. The width of 5e-17 is a range of 1e-15 split into
  // 20 bins, which avoids a division by zero when merits are assigned to bins.
  EXPECT_NEAR(r.hist_bins[1] - r.hist_bins[0], 5e-17, 1e-20);
}

// With every merit infinite nothing is left to summarise: the statistics are zero and the
// histogram is empty, while the nominal merit stays infinite and tells this apart from a perfect
// system.
TEST(MonteCarlo, NoRayAtTheImage) {
  const auto blocked = fixtures::blocked();
  const std::vector<double> fields{30.0};
  SampleEngine engine(1);
  const MonteCarloResult r = run_monte_carlo({blocked, fields, kPrimary, 0, false, false},
                                             {fixtures::tol_spec(1, "thickness", 0.1)}, 10, Distribution::uniform, engine, nullptr);
  EXPECT_EQ(r.n_samples, 0u);
  EXPECT_EQ(r.nominal_merit, kInf);
  EXPECT_EQ(r.mean, 0.0);
  EXPECT_EQ(r.std_dev, 0.0);
  EXPECT_EQ(r.p99, 0.0);
  EXPECT_TRUE(r.hist_bins.empty());
  EXPECT_TRUE(r.hist_counts.empty());
  EXPECT_EQ(r.n_bins, 0u);
}

// Sixty samples make the first report come at 50, in mid-run, so the exception starts inside the
// sampling loop and has to travel out to the caller.
TEST(MonteCarlo, AFaultInTheSamplingIsNotHidden) {
  const auto surfaces = fixtures::s60();
  SampleEngine engine(1);
  EXPECT_THROW(run_monte_carlo({surfaces, kOnAxis, kPrimary, 0, false, false}, {fixtures::tol_spec(1, "thickness", 0.1)}, 60,
                               Distribution::normal, engine,
                               [](std::uint64_t, std::uint64_t) { throw std::runtime_error("lost"); }),
               std::runtime_error);
}

// Summary of many draws; at_ends is the fraction that lies exactly on ±1.
struct Moments {
  double mean = 0, std = 0, at_ends = 0, lo = 0, hi = 0;
};

Moments draw_moments(Distribution distribution) {
  SampleEngine engine(20261214);
  constexpr int kDraws = 100000;
  Moments m;
  // The extremes start far outside the interval on the wrong sides, so the first draw replaces
  // both.
  m.lo = 1e9;
  m.hi = -1e9;
  double sum = 0, squares = 0;
  for (int i = 0; i < kDraws; ++i) {
    const double v = draw_value(1.0, distribution, engine);
    sum += v;
    squares += v * v;
    m.lo = std::min(m.lo, v);
    m.hi = std::max(m.hi, v);
    // Exact comparison is intended: clipping puts a value on the limit itself.
    if (std::fabs(v) == 1.0) m.at_ends += 1.0 / kDraws;
  }
  m.mean = sum / kDraws;
  m.std = std::sqrt(squares / kDraws - m.mean * m.mean);
  return m;
}

TEST(MonteCarloDraws, UniformFillsTheClosedInterval) {
  const Moments m = draw_moments(Distribution::uniform);
  EXPECT_GE(m.lo, -1.0);
  EXPECT_LE(m.hi, 1.0);
  // A hundred thousand draws over a width of 2 are on average 2e-5 apart, so both ends should be
  // approached to 1e-4. The fixed seed keeps the outcome repeatable.
  EXPECT_LT(m.lo, -1.0 + 1e-4);
  EXPECT_GT(m.hi, 1.0 - 1e-4);
  EXPECT_NEAR(m.std, 1.0 / std::sqrt(3.0), 0.01 * 0.5774);
}

TEST(MonteCarloDraws, NormalIsClippedAtThreeSigma) {
  const Moments m = draw_moments(Distribution::normal);
  EXPECT_GE(m.lo, -1.0);
  EXPECT_LE(m.hi, 1.0);
  // Clipping at 3σ lowers σ = 1/3 by 0.25 %; 0.27 % of the draws sit on ±1.
  EXPECT_NEAR(m.std, 0.33250, 0.01 * 0.33250);
  // With 100000 draws the fraction 0.0027 scatters by about 0.00016, so the bounds leave more than
  // five standard deviations on either side.
  EXPECT_GT(m.at_ends, 0.0018);
  EXPECT_LT(m.at_ends, 0.0036);
}

// Merit of the S60 singlet with the image gap drawn within ±0.5 mm, against
// merit(p) integrated over the density of p with an independent trace.
TEST(MonteCarloDistribution, RandomImageGap) {
  const auto surfaces = fixtures::s60();
  const ToleranceDesign design{surfaces, kOnAxis, kPrimary, 0, false, false};
  const std::vector<JsTolSpec> specs{fixtures::tol_spec(1, "thickness", 0.5)};
  SampleEngine engine(42);
  const MonteCarloResult uniform = run_monte_carlo(design, specs, 5000, Distribution::uniform, engine, nullptr);
  EXPECT_EQ(uniform.n_samples, 5000u);
  EXPECT_NEAR(uniform.mean, 3.2606e-3, 0.03 * 3.2606e-3);
  EXPECT_NEAR(uniform.std_dev, 1.8830e-3, 0.04 * 1.8830e-3);
  // A check by hand: 90 % of the gaps lie within about 0.45 mm of focus, and 0.45/60 · sqrt(25/41)
  // is about 5.86e-3.
  EXPECT_NEAR(uniform.p90, 5.859e-3, 0.03 * 5.859e-3);
  // Continues with the same engine, so these draws depend on the run before; reordering the two
  // runs changes both samples. The mean is lower because σ is a third of the tolerance and the
  // gaps crowd around the nominal.
  const MonteCarloResult normal = run_monte_carlo(design, specs, 5000, Distribution::normal, engine, nullptr);
  EXPECT_NEAR(normal.mean, 1.7430e-3, 0.04 * 1.7430e-3);
  EXPECT_NEAR(normal.p90, 3.588e-3, 0.05 * 3.588e-3);
}

}  // namespace
}  // namespace kestrum
