// Optimiser timings on the Cooke triplet sample (fields 0, 14 and 20°,
// 0.55 µm), variables the six radii and the last air gap: one default merit
// evaluation, alone and as a run evaluates it over its starting rays, the
// once-per-run ray bookkeeping, the share of writing the variables and
// building the system,
// Nelder-Mead and damped-least-squares iterations, and one differential-
// evolution generation (70 members) on 1 and on 8 threads.
#include <benchmark/benchmark.h>
#include <tbb/global_control.h>

#include <atomic>
#include <chrono>
#include <vector>

#include "demo/demo_presets.hpp"
#include "lumic/system.hpp"
#include "optim/merit.hpp"
#include "optim/optimize.hpp"
#include "optim/variables.hpp"

namespace {

using namespace kestrum;

RunSettings triplet_settings() {
  const DemoPreset cooke = demo_presets().front();
  RunSettings settings;
  settings.surfaces = cooke.surfaces;
  settings.fields = {0.0, 14.0, 20.0};
  settings.wavelength = 0.55;
  for (std::uint64_t i = 0; i < 6; ++i) {
    const double r = *settings.surfaces[i].radius;
    settings.variables.push_back({i, "radius", r - 0.2 * std::abs(r), r + 0.2 * std::abs(r)});
  }
  settings.variables.push_back({5, "thickness", 38.0, 46.0});
  settings.tolerance = -1.0;  // iterations end by the limit only
  return settings;
}

// Seconds of one default merit evaluation, timed here so that a counter can
// state costs in merit evaluations measured under the same load.
double merit_seconds(const RunSettings& s) {
  constexpr int kCount = 200;
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < kCount; ++i) benchmark::DoNotOptimize(merit_value(s.surfaces, s.fields, s.wavelength, {}));
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() / kCount;
}

void BM_DefaultMerit(benchmark::State& state) {
  const RunSettings s = triplet_settings();
  tbb::global_control one(tbb::global_control::max_allowed_parallelism, 1);
  for (auto _ : state) benchmark::DoNotOptimize(merit_value(s.surfaces, s.fields, s.wavelength, {}));
  state.SetItemsProcessed(state.iterations());  // items/s = evaluations per second
}
BENCHMARK(BM_DefaultMerit)->Unit(benchmark::kMicrosecond);

// The merit as a run evaluates it: the design with the variables written in,
// judged over the rays its starting design brought to the image.
void BM_RunMerit(benchmark::State& state) {
  const RunSettings s = prepared_run(triplet_settings());
  const std::vector<double> x = collect_variable_values(s.surfaces, s.variables);
  tbb::global_control one(tbb::global_control::max_allowed_parallelism, 1);
  for (auto _ : state) benchmark::DoNotOptimize(cost_of(s, x));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RunMerit)->Unit(benchmark::kMicrosecond);

// The same with the page's default spot-diagram sampling (hexapolar, 6
// rings: 127 rays a field against the merit's own 41), as the page sends it.
void BM_RunMeritSpotDiagramRays(benchmark::State& state) {
  RunSettings settings = triplet_settings();
  settings.sampling = spot_sampling("hexapolar", 6);
  const RunSettings s = prepared_run(settings);
  const std::vector<double> x = collect_variable_values(s.surfaces, s.variables);
  tbb::global_control one(tbb::global_control::max_allowed_parallelism, 1);
  for (auto _ : state) benchmark::DoNotOptimize(cost_of(s, x));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RunMeritSpotDiagramRays)->Unit(benchmark::kMicrosecond);

// The once-per-run bookkeeping: the starting design's rays at the image.
void BM_CountedRays(benchmark::State& state) {
  const RunSettings s = triplet_settings();
  tbb::global_control one(tbb::global_control::max_allowed_parallelism, 1);
  for (auto _ : state) benchmark::DoNotOptimize(counted_rays(s.surfaces, s.fields, s.wavelength, s.mode));
}
BENCHMARK(BM_CountedRays)->Unit(benchmark::kMicrosecond);

// Counter: the share of one default merit evaluation.
void BM_ApplyVariablesAndBuild(benchmark::State& state) {
  const RunSettings s = triplet_settings();
  const std::vector<double> x = collect_variable_values(s.surfaces, s.variables);
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    const Surfaces written = apply_variables(s.surfaces, s.variables, x);
    benchmark::DoNotOptimize(lumic::build_system(written));
  }
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  state.counters["share_of_merit"] = seconds / static_cast<double>(state.iterations()) / merit_seconds(s);
}
BENCHMARK(BM_ApplyVariablesAndBuild)->Unit(benchmark::kMicrosecond);

// One run of `iterations` iterations per benchmark iteration. Counters:
// optimiser iterations per second, and one iteration's time in default merit
// evaluations (the set-up evaluations included).
template <OptimizeResult (*Method)(const RunSettings&, const ProgressSink&, const std::atomic<bool>&)>
void run_method(benchmark::State& state) {
  RunSettings s = triplet_settings();
  s.max_iters = static_cast<std::uint32_t>(state.range(0));
  std::atomic<bool> stop{false};
  std::uint64_t iterations = 0;
  double seconds = 0.0;
  for (auto _ : state) {
    std::uint32_t events = 0;
    const auto start = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(Method(s, [&](const ProgressStep&) { ++events; }, stop));
    seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    iterations += events;
  }
  state.counters["iterations_per_s"] =
      benchmark::Counter(static_cast<double>(iterations), benchmark::Counter::kIsRate);
  state.counters["merit_evals_per_iteration"] =
      seconds / static_cast<double>(std::max<std::uint64_t>(iterations, 1)) / merit_seconds(s);
}

void BM_NelderMead(benchmark::State& state) {
  tbb::global_control one(tbb::global_control::max_allowed_parallelism, 1);
  run_method<nelder_mead>(state);
}
BENCHMARK(BM_NelderMead)->Arg(20)->Unit(benchmark::kMillisecond);

// A DLS iteration costs 2n + 1 residual evaluations and one merit evaluation
// (n = 7: 16 evaluations); merit_evals_per_iteration should stay near 16.
void BM_DampedLeastSquares(benchmark::State& state) {
  tbb::global_control one(tbb::global_control::max_allowed_parallelism, 1);
  run_method<damped_least_squares>(state);
}
BENCHMARK(BM_DampedLeastSquares)->Arg(5)->Unit(benchmark::kMillisecond);

// Generations of 70 members; the initial population counts as one more
// generation's work. Compare generations_per_s on 8 threads with 1.
void BM_DifferentialEvolutionGeneration(benchmark::State& state) {
  tbb::global_control threads(tbb::global_control::max_allowed_parallelism,
                              static_cast<std::size_t>(state.range(0)));
  RunSettings s = triplet_settings();
  s.pop_size = 70;
  s.seed = 1;
  s.max_iters = 5;
  std::atomic<bool> stop{false};
  std::uint64_t generations = 0;
  for (auto _ : state) {
    const OptimizeResult result = differential_evolution(s, {}, stop);
    generations += result.iterations;  // the initial population counts as one generation's work
  }
  state.counters["generations_per_s"] =
      benchmark::Counter(static_cast<double>(generations), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_DifferentialEvolutionGeneration)->Arg(1)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
