#pragma once
// Monte Carlo tolerancing: N variants of the design, every active tolerance
// drawn within ±delta, each judged by the compensated tolerance merit, then
// summarised as mean, standard deviation, percentiles and a histogram.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "optim/input_records.hpp"
#include "optim/tolerance_merit.hpp"

namespace kestrum {

enum class Distribution {
  normal,   // Box-Muller, σ = delta/3, clipped to ±delta
  uniform,  // the closed interval [−delta, +delta]
};

// Uniform only for exactly "uniform"; any other text, or none, is normal.
Distribution distribution_of(const std::optional<std::string>& name);

inline constexpr std::uint64_t kMinSamples = 10;
inline constexpr std::uint64_t kMaxSamples = 5000;
inline constexpr std::uint64_t kDefaultSamples = 500;
inline constexpr std::uint64_t kProgressEvery = 50;
inline constexpr std::size_t kHistogramBins = 20;

// The requested count clamped to 10 … 5000; 500 when none.
std::uint64_t sample_count(std::optional<std::uint64_t> requested);

// The active specifications, in list order.
std::vector<JsTolSpec> filter_active_specs(const std::vector<JsTolSpec>& specs);

using SampleEngine = std::mt19937_64;

// One value for a tolerance of half-width `delta`.
double draw_value(double delta, Distribution distribution, SampleEngine& engine);

// One perturbation per active specification, in their order.
std::vector<Perturbation> sample_perturbations(const std::vector<JsTolSpec>& active,
                                               Distribution distribution, SampleEngine& engine);

// Called after samples 50, 100, … and after the last one.
using SampleProgress = std::function<void(std::uint64_t done, std::uint64_t total)>;

// The merits of `count` sampled variants, evaluated in order on this thread;
// fewer when the design's stop rises: the samples finished before it.
std::vector<double> monte_carlo_worker(const ToleranceDesign& design,
                                       const std::vector<JsTolSpec>& active, std::uint64_t count,
                                       Distribution distribution, SampleEngine& engine,
                                       const SampleProgress& progress);

struct MonteCarloResult {
  std::uint64_t n_samples = 0;  // finite merits used
  double nominal_merit = 0.0;
  double mean = 0.0;
  double std_dev = 0.0;  // divisor n_samples
  double p80 = 0.0;
  double p90 = 0.0;
  double p95 = 0.0;
  double p99 = 0.0;
  std::vector<double> hist_bins;           // left edges
  std::vector<std::uint64_t> hist_counts;  // samples per bin
  std::uint64_t n_bins = 0;                // 20, or 0 without a finite merit
  // Samples asked for (after the clamp) and sampled; fewer sampled when a
  // stop ended the run early.
  std::uint64_t n_requested = 0;
  std::uint64_t n_run = 0;
  bool stopped = false;
};

// Index of percentile p among `count` sorted values: min(count − 1, ⌊p·count⌋).
std::size_t percentile_index(std::size_t count, double p);

// The statistics of the finite merits among `merits`.
MonteCarloResult summarise_merits(std::vector<double> merits, double nominal);

// The whole run: nominal merit, sampling, statistics. Faults of the sampling
// propagate to the caller. A run stopped while sampling answers the
// statistics of the samples finished; one stopped before its nominal merit
// throws RunStopped.
MonteCarloResult run_monte_carlo(const ToleranceDesign& design, const std::vector<JsTolSpec>& specs,
                                 std::optional<std::uint64_t> n_samples, Distribution distribution,
                                 SampleEngine& engine, const SampleProgress& progress);

// An engine seeded from the operating system's entropy source.
SampleEngine entropy_seeded_engine();

}  // namespace kestrum
