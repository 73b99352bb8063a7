/*
 * Estimates by random sampling how a set of tolerances spreads a design's merit. run_monte_carlo
 * evaluates the unperturbed design, has the worker draw one perturbation per active specification
 * for each sample and evaluate the merit, then reduces the merits to statistics, percentiles and a
 * histogram. One engine, passed by reference, supplies the draws in sequence, so its state on
 * entry fixes the perturbations. A stop during sampling keeps the merits finished so far, whereas
 * one during the nominal evaluation reaches the caller.
 */
#include "optim/monte_carlo.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>

#include "lumic/run_control.hpp"

namespace kestrum {
namespace {

// Uniform on [0, 1) with 53 random bits.
double unit_draw(SampleEngine& engine) {
  return static_cast<double>(engine() >> 11) * 0x1.0p-53;
}

// Uniform on the closed interval [−1, 1]: 2^53 + 1 equally likely values.
double closed_symmetric_draw(SampleEngine& engine) {
  // Both ends are inclusive: step 0 maps to −1, 2^52 to 0 and 2^53 to exactly 1.
  std::uniform_int_distribution<std::uint64_t> steps(0, std::uint64_t{1} << 53);
  return static_cast<double>(steps(engine)) * 0x1.0p-52 - 1.0;
}

}  // namespace

Distribution distribution_of(const std::optional<std::string>& name) {
  return name && *name == "uniform" ? Distribution::uniform : Distribution::normal;
}

std::uint64_t sample_count(std::optional<std::uint64_t> requested) {
  if (!requested) return kDefaultSamples;
  // A present value is clamped, even 0; only a missing one takes the default.
  return std::clamp(*requested, kMinSamples, kMaxSamples);
}

std::vector<JsTolSpec> filter_active_specs(const std::vector<JsTolSpec>& specs) {
  std::vector<JsTolSpec> active;
  for (const JsTolSpec& spec : specs)
    if (is_active_spec(spec)) active.push_back(spec);
  return active;
}

double draw_value(double delta, Distribution distribution, SampleEngine& engine) {
  if (distribution == Distribution::uniform) return closed_symmetric_draw(engine) * delta;
  // The offset keeps u1 above zero, where the logarithm would be infinite.
  const double u1 = unit_draw(engine) * 0.9999999999 + 1e-10;  // in [1e-10, 1)
  const double u2 = unit_draw(engine);
  // Box–Muller turns the two uniform draws into one standard normal value.
  const double z = std::sqrt(-2.0 * std::log(u1)) * std::cos(2.0 * std::numbers::pi * u2);
  // Delta is three standard deviations, and the tails are cut to it: with delta 0.03, z = 1.5
  // gives 0.015 and z = 3.6 gives 0.03, not 0.036.
  return std::clamp(z * delta / 3.0, -delta, delta);
}

std::vector<Perturbation> sample_perturbations(const std::vector<JsTolSpec>& active,
                                               Distribution distribution, SampleEngine& engine) {
  std::vector<Perturbation> sample;
  sample.reserve(active.size());
  for (const JsTolSpec& spec : active)
    sample.push_back({spec.param, spec.surface_idx, draw_value(spec.delta, distribution, engine)});
  return sample;
}

std::vector<double> monte_carlo_worker(const ToleranceDesign& design,
                                       const std::vector<JsTolSpec>& active, std::uint64_t count,
                                       Distribution distribution, SampleEngine& engine,
                                       const SampleProgress& progress) {
  std::vector<double> merits;
  merits.reserve(count);
  for (std::uint64_t j = 1; j <= count; ++j) {
    const std::vector<Perturbation> sample = sample_perturbations(active, distribution, engine);
    try {
      merits.push_back(compensated_merit(design, sample));
    } catch (const RunStopped&) {
      // Ends the loop with the merits already computed; the interrupted sample adds none.
      break;
    }
    if (progress && (j % kProgressEvery == 0 || j == count)) progress(j, count);
  }
  return merits;
}

// Truncates p · count to a zero-based rank in a sorted list: 10 values at 0.8 give index 8, the
// ninth smallest.
std::size_t percentile_index(std::size_t count, double p) {
  if (count == 0) return 0;
  const auto index = static_cast<std::size_t>(p * static_cast<double>(count));
  return std::min(count - 1, index);
}

MonteCarloResult summarise_merits(std::vector<double> merits, double nominal) {
  MonteCarloResult result;
  result.nominal_merit = nominal;
  // NaN would break the ordering std::sort relies on, and an infinity the mean; n_samples
  // therefore counts finite merits only.
  std::erase_if(merits, [](double m) { return !std::isfinite(m); });
  if (merits.empty()) return result;
  std::sort(merits.begin(), merits.end());
  const std::size_t count = merits.size();
  const double n = static_cast<double>(count);
  double sum = 0.0;
  for (const double m : merits) sum += m;
  const double mean = sum / n;
  double squares = 0.0;
  for (const double m : merits) squares += (m - mean) * (m - mean);
  result.n_samples = count;
  result.mean = mean;
  result.std_dev = std::sqrt(squares / n);
  result.p80 = merits[percentile_index(count, 0.8)];
  result.p90 = merits[percentile_index(count, 0.9)];
  result.p95 = merits[percentile_index(count, 0.95)];
  result.p99 = merits[percentile_index(count, 0.99)];
  const double lo = merits.front();
  const double hi = merits.back();
  // The floor keeps the width above zero when all merits are equal; they then all fall in bin 0.
  const double width = std::max(hi - lo, 1e-15) / static_cast<double>(kHistogramBins);
  result.hist_bins.resize(kHistogramBins);
  result.hist_counts.assign(kHistogramBins, 0);
  for (std::size_t k = 0; k < kHistogramBins; ++k)
    result.hist_bins[k] = lo + static_cast<double>(k) * width;
  for (const double m : merits) {
    const double position = std::floor((m - lo) / width);
    // The largest merit can land at position kHistogramBins, one past the end, so it is folded
    // into the last bin.
    const std::size_t bin = position >= static_cast<double>(kHistogramBins - 1)
                                ? kHistogramBins - 1
                                : static_cast<std::size_t>(position);
    ++result.hist_counts[bin];
  }
  result.n_bins = kHistogramBins;
  return result;
}

MonteCarloResult run_monte_carlo(const ToleranceDesign& design, const std::vector<JsTolSpec>& specs,
                                 std::optional<std::uint64_t> n_samples, Distribution distribution,
                                 SampleEngine& engine, const SampleProgress& progress) {
  const std::uint64_t count = sample_count(n_samples);
  const double nominal = compensated_merit(design, {});
  const std::vector<JsTolSpec> active = filter_active_specs(specs);
  std::vector<double> merits =
      monte_carlo_worker(design, active, count, distribution, engine, progress);
  // Taken before the move gives the list away and before non-finite merits are dropped, so n_run
  // can exceed n_samples.
  const std::uint64_t run = merits.size();
  MonteCarloResult result = summarise_merits(std::move(merits), nominal);
  result.n_requested = count;
  result.n_run = run;
  result.stopped = run < count;
  return result;
}

SampleEngine entropy_seeded_engine() {
  std::random_device device;
  std::seed_seq seed{device(), device(), device(), device(), device(), device(), device(),
                     device()};
  return SampleEngine(seed);
}

}  // namespace kestrum
