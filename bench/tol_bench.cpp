// Tolerancing on the Cooke triplet sample (3 fields, 0.55 µm): one tolerance
// merit, one focus-compensated merit, the sensitivity table of the 39
// commercial-grade specifications the page builds for it (all types, with
// focus compensation) and Monte Carlo samples with and without compensation.
#include <benchmark/benchmark.h>
#include <tbb/global_control.h>

#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "demo/demo_presets.hpp"
#include "optim/monte_carlo.hpp"
#include "optim/sensitivity.hpp"
#include "optim/tolerance_merit.hpp"

namespace {

using namespace kestrum;

// Copied on first use and kept until exit, so the returned reference stays valid. front() is
// unchecked: the preset list must not be empty.
const DemoPreset& cooke() {
  static const DemoPreset preset = demo_presets().front();
  return preset;
}

ToleranceDesign design(bool focus) {
  const DemoPreset& p = cooke();
  return {p.surfaces, p.fields, p.wavelengths, p.primary_index, false, focus};
}

// The page's commercial grade, all types: radius |R|·0.002, thickness 0.1,
// index 0.002, tilts 0.001 rad, decenters 0.1 mm, for every lens surface.
std::vector<JsTolSpec> commercial_specs() {
  // A curved surface with a finite thickness gives six entries, and a seventh when glass follows
  // it; six such surfaces, three with glass, make 6·6 + 3 = 39.
  std::vector<JsTolSpec> specs;
  const auto add = [&](std::uint64_t surface, const char* param, double delta) {
    specs.emplace_back();
    specs.back().surface_idx = surface;
    specs.back().param = param;
    specs.back().delta = delta;
  };
  const auto& surfaces = cooke().surfaces;
  // The index counts skipped surfaces too, so surface_idx stays a position in the design's own
  // surface list.
  for (std::uint64_t i = 0; i < surfaces.size(); ++i) {
    const lumic::JsSurface& s = surfaces[i];
    if (s.isImg) continue;
    // A surface without a radius is a plane and has nothing to scale; the sign is dropped so that
    // the delta is positive.
    if (s.radius && std::fabs(*s.radius) > 0.1) {
      // The delta goes through text to round it to six decimals: a radius of -50.12345 gives
      // 0.1002469, added as 0.100247.
      char delta[32];
      std::snprintf(delta, sizeof delta, "%.6f", std::fabs(*s.radius) * 0.002);
      add(i, "radius", std::stod(delta));
    }
    // Infinite distances and surfaces in contact get no thickness tolerance.
    if (std::isfinite(s.thick) && s.thick > 0.001) add(i, "thickness", 0.1);
    if (!s.glass.empty() && s.glass != "air") add(i, "index_n", 0.002);
    add(i, "tilt_x", 0.001);
    add(i, "tilt_y", 0.001);
    add(i, "decenter_x", 0.1);
    add(i, "decenter_y", 0.1);
  }
  return specs;
}

// The fixed seed gives both merit benchmarks the same perturbations, so their times differ only by
// focus compensation.
std::vector<Perturbation> one_sample() {
  SampleEngine engine(3);
  return sample_perturbations(commercial_specs(), Distribution::normal, engine);
}

void BM_ToleranceMerit(benchmark::State& state) {
  // Drawn before the loop, so sampling is not part of the measured time.
  const auto perturbations = one_sample();
  const ToleranceDesign d = design(false);
  for (auto _ : state) benchmark::DoNotOptimize(compensated_merit(d, perturbations));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ToleranceMerit)->Unit(benchmark::kMicrosecond);

void BM_CompensatedMerit(benchmark::State& state) {
  const auto perturbations = one_sample();
  const ToleranceDesign d = design(true);
  for (auto _ : state) benchmark::DoNotOptimize(compensated_merit(d, perturbations));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_CompensatedMerit)->Unit(benchmark::kMillisecond);

void sensitivity(benchmark::State& state) {
  const auto specs = commercial_specs();
  // Once SkipWithError is called the loop below runs no iterations, so no return is needed.
  if (specs.size() != 39) state.SkipWithError("expected the page's 39 specifications");
  const ToleranceDesign d = design(true);
  for (auto _ : state) benchmark::DoNotOptimize(run_sensitivity(d, specs));
}

void BM_Sensitivity39Compensated_OneCore(benchmark::State& state) {
  // Holds TBB to the calling thread until this object goes out of scope, so it must outlive the
  // call below.
  tbb::global_control limit{tbb::global_control::max_allowed_parallelism, 1};
  sensitivity(state);
}
BENCHMARK(BM_Sensitivity39Compensated_OneCore)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Sensitivity39Compensated_Parallel(benchmark::State& state) { sensitivity(state); }
// Wall time is what counts here: the default CPU time covers the main thread and would miss work
// done on TBB's workers.
BENCHMARK(BM_Sensitivity39Compensated_Parallel)->Unit(benchmark::kMillisecond)->UseRealTime();

void monte_carlo(benchmark::State& state, bool focus) {
  const auto specs = commercial_specs();
  const ToleranceDesign d = design(focus);
  // Filtered once, outside the timed loop.
  const auto active = filter_active_specs(specs);
  SampleEngine engine(11);
  constexpr std::uint64_t kSamples = 50;
  for (auto _ : state)
    benchmark::DoNotOptimize(
        monte_carlo_worker(d, active, kSamples, Distribution::normal, engine, nullptr));
  // Each iteration runs 50 samples, so ten iterations count as 500 items.
  state.SetItemsProcessed(state.iterations() * kSamples);  // samples per second
}

void BM_MonteCarloSamples(benchmark::State& state) { monte_carlo(state, false); }
BENCHMARK(BM_MonteCarloSamples)->Unit(benchmark::kMillisecond);

void BM_MonteCarloSamples_Compensated(benchmark::State& state) { monte_carlo(state, true); }
BENCHMARK(BM_MonteCarloSamples_Compensated)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
