// Wavefront, FFT PSF/MTF, Zernike fit and Huygens PSF timings on the Cooke
// triplet. One core unless the benchmark's thread argument says otherwise;
// the MTF curves and through-focus commands on every core, each printed
// against its target.
#include <benchmark/benchmark.h>
#include <oneapi/tbb/global_control.h>

#include <cmath>
#include <fstream>
#include <string>
#include <limits>
#include <thread>
#include <vector>

#include "../tests/unit/fixtures_diffraction.hpp"
#include "against_target.hpp"
#include "diffraction/field_wavefront.hpp"
#include "diffraction/huygens_psf.hpp"
#include "diffraction/mtf_curves.hpp"
#include "diffraction/through_focus.hpp"
#include "diffraction/wavefront_map.hpp"
#include "lumic/catalog.hpp"
#include "lumic/huygens.hpp"
#include "lumic/psf_mtf.hpp"
#include "lumic/strehl.hpp"
#include "lumic/system.hpp"
#include "lumic/wavefront.hpp"
#include "lumic/zernike.hpp"
#include "router/json.hpp"
#include "router/surface_json.hpp"

namespace {

constexpr double kLambda = 0.5876;
constexpr double kTripletFno = 5.0;  // EPD 10 on a focal length of about 50 mm

lumic::PupilWavefront triplet_wavefront(double field, std::size_t grid = 64) {
  const auto surfaces = fixtures::cooke_triplet();
  const auto built = lumic::build_system(surfaces);
  return lumic::compute_wavefront(built.system, grid, lumic::wavefront_pupil_radius(surfaces), field,
                                  kLambda);
}

// The page's refresh grid (64) and the largest map (128), one core: the
// Strehl ratio's search is a part of each.
void BM_WavefrontMapCooke(benchmark::State& state) {
  tbb::global_control one_core(tbb::global_control::max_allowed_parallelism, 1);
  const auto surfaces = fixtures::cooke_triplet();
  const double field = static_cast<double>(state.range(0));
  const auto grid = static_cast<std::uint64_t>(state.range(1));
  for (auto _ : state)
    benchmark::DoNotOptimize(kestrum::wavefront_map(surfaces, field, kLambda, grid, kTripletFno));
}
BENCHMARK(BM_WavefrontMapCooke)
    ->ArgNames({"field", "grid"})
    ->ArgsProduct({{0, 14, 20}, {64, 128}})
    ->Unit(benchmark::kMillisecond);

// The UV projection sample's refresh request as the page records it: object
// heights 0 / 32 / 48 mm of an object 110.86 mm in front, NA 0.133, 248 nm,
// no F-number (the working one is worked out). On one core (cores 1) and on
// every core (cores 0); per field it should cost at most twice the Cooke
// triplet's map in the page refresh benchmark.
void BM_WavefrontMapUvProjectionGrid128(benchmark::State& state) {
  const bool every_core = state.range(1) == 0;
  tbb::global_control cores(tbb::global_control::max_allowed_parallelism,
                            every_core ? std::thread::hardware_concurrency() : 1);
  std::ifstream in(std::string(KESTRUM_SOURCE_DIR) + "/tests/fixtures/analysis_answers/requests.json");
  const kestrum::Json all = kestrum::Json::parse(in);
  kestrum::Json body;
  for (const kestrum::Json& r : all) {
    if (r["name"] == "register_custom_glass" && r["body"]["name"] == "SiO2_248nm") {
      const kestrum::Json& g = r["body"];
      lumic::register_custom_glass("SiO2_248nm", {g["b1"].get<double>(), g["b2"].get<double>(),
                                                  g["b3"].get<double>(), g["c1"].get<double>(),
                                                  g["c2"].get<double>(), g["c3"].get<double>()});
    }
    if (r["sample"] == "uv-projection" && r["name"] == "trace_prescription") body = r["body"];
  }
  std::vector<lumic::JsSurface> surfaces;
  for (const kestrum::Json& s : body["surfaces"]) surfaces.push_back(kestrum::read_js_surface(s));
  kestrum::FieldMode mode;
  mode.object_height = true;
  mode.object = {body["objectDist"].get<double>(), body["objectNa"].get<double>()};
  const double wavelength = body["wavelength"].get<double>();
  const double field = static_cast<double>(state.range(0));
  for (auto _ : state) {
    const double fno = kestrum::design_f_number(surfaces, mode, wavelength);
    benchmark::DoNotOptimize(kestrum::wavefront_map(surfaces, field, wavelength, 128, fno, mode));
  }
}
BENCHMARK(BM_WavefrontMapUvProjectionGrid128)
    ->ArgNames({"field", "cores"})
    ->ArgsProduct({{0, 32, 48}, {1, 0}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

void BM_PsfMtfFromOpd64Pad4(benchmark::State& state) {
  const auto w = triplet_wavefront(14.0);
  for (auto _ : state)
    benchmark::DoNotOptimize(lumic::psf_mtf_from_opd(w.opd, 64, 4, kTripletFno, kLambda));
}
BENCHMARK(BM_PsfMtfFromOpd64Pad4)->Unit(benchmark::kMillisecond);

// The Strehl ratio's search of every shift where the peak can lie: the
// page's 64 grid and the largest map's 128 at 0, 14 and 20 degrees (the last
// with its peak far off the chief ray's image point).
void BM_PeakStrehl(benchmark::State& state) {
  const auto grid = static_cast<std::size_t>(state.range(1));
  const auto w = triplet_wavefront(static_cast<double>(state.range(0)), grid);
  std::vector<lumic::Complex> pupil(grid * grid);
  lumic::fill_pupil_function(w.opd, grid, grid, pupil);
  for (auto _ : state) benchmark::DoNotOptimize(lumic::peak_strehl(pupil, grid));
}
BENCHMARK(BM_PeakStrehl)
    ->ArgNames({"field", "grid"})
    ->ArgsProduct({{0, 14, 20}, {64, 128}})
    ->Unit(benchmark::kMicrosecond);

void BM_ZernikeFit64(benchmark::State& state) {
  const auto w = triplet_wavefront(14.0);
  std::vector<double> u(64 * 64), v(64 * 64);
  for (std::size_t r = 0; r < 64; ++r)
    for (std::size_t c = 0; c < 64; ++c) u[r * 64 + c] = w.x_norm[c], v[r * 64 + c] = w.y_norm[r];
  for (auto _ : state) benchmark::DoNotOptimize(lumic::zernike_fit(w.opd, u, v));
}
BENCHMARK(BM_ZernikeFit64)->Unit(benchmark::kMicrosecond);

// The page's Huygens request (64 grid, 64 image) and the MTF method's (256
// image); the counter counts the phasors of the defining sum, pixels x points.
void BM_HuygensPsf(benchmark::State& state) {
  tbb::global_control cores(tbb::global_control::max_allowed_parallelism,
                            static_cast<std::size_t>(state.range(1)));
  const auto w = triplet_wavefront(14.0);
  const auto side = static_cast<std::size_t>(state.range(0));
  const double points = static_cast<double>(lumic::finite_opd_values(w.opd).size());
  for (auto _ : state)
    benchmark::DoNotOptimize(lumic::huygens_psf_direct(w.opd, 64, side, kTripletFno, 50.0, kLambda));
  state.counters["phasors_per_s"] = benchmark::Counter(
      static_cast<double>(side * side) * points, benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_HuygensPsf)
    ->Args({64, 1})
    ->Args({64, 8})
    ->Args({256, 1})
    ->Args({256, 8})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

const std::vector<double> kTripletFields{0.0, 14.0, 20.0};
const std::vector<double> kVisible{0.4861, 0.5876, 0.6563};

// compute_mtf_curves on three fields, on one core and on every core (cores
// 0). Targets on every core: Huygens <= 5 ms, FFT <= 2 ms; the geometric and
// polychromatic methods are shown without one.
void BM_MtfCurvesCooke3Fields(benchmark::State& state) {
  const auto surfaces = fixtures::cooke_triplet();
  const auto method = static_cast<std::uint64_t>(state.range(0));
  const bool every_core = state.range(1) == 0;
  tbb::global_control cores(tbb::global_control::max_allowed_parallelism,
                            every_core ? std::thread::hardware_concurrency() : 1);
  const double ms = bench::median_ms(state, [&] {
    benchmark::DoNotOptimize(
        kestrum::compute_mtf_curves_worker(surfaces, kTripletFields, kVisible, 1, method));
  });
  if (every_core && method <= 1) bench::report_target(state, "ms", ms, method == 1 ? 5.0 : 2.0);
}
BENCHMARK(BM_MtfCurvesCooke3Fields)
    ->ArgNames({"method", "cores"})
    ->ArgsProduct({{0, 1, 2, 3}, {1, 0}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// through_focus_mtf, 21 steps at 14 degrees on a 16 and a 32 grid, on one
// core and on every core (cores 0). Target on every core: <= 2 ms.
void BM_ThroughFocusCooke21(benchmark::State& state) {
  const auto surfaces = fixtures::cooke_triplet();
  const auto grid = static_cast<std::uint64_t>(state.range(0));
  const bool every_core = state.range(1) == 0;
  tbb::global_control cores(tbb::global_control::max_allowed_parallelism,
                            every_core ? std::thread::hardware_concurrency() : 1);
  const double ms = bench::median_ms(state, [&] {
    benchmark::DoNotOptimize(
        kestrum::through_focus_mtf(surfaces, 14.0, kLambda, 50.0, 0.2, 21, grid, kTripletFno));
  });
  if (every_core) bench::report_target(state, "ms", ms, 2.0);
}
BENCHMARK(BM_ThroughFocusCooke21)
    ->ArgNames({"grid", "cores"})
    ->ArgsProduct({{16, 32}, {1, 0}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
