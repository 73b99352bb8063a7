// The analysis commands the page sends on every edit, on the double-Gauss
// sample design with the page refresh's arguments, body alone and through the
// router (binding, body and JSON writing). Spots, fans and quick focus also
// on every core.
#include <benchmark/benchmark.h>
#include <tbb/global_control.h>

#include <string>
#include <vector>

#include "analysis/best_focus.hpp"
#include "analysis/chromatic.hpp"
#include "analysis/distortion.hpp"
#include "analysis/paraxial_analysis.hpp"
#include "analysis/prescription_trace.hpp"
#include "analysis/ray_fan.hpp"
#include "analysis/seidel.hpp"
#include "analysis/spot_diagram.hpp"
#include "analysis/vignetting.hpp"
#include "lumic/catalog.hpp"
#include "router/command.hpp"
#include "router/surface_json.hpp"

namespace {

using kestrum::Json;

// Catalogue glasses, or constant-index stand-ins when the catalogue lacks them.
std::string glass_or_stand_in(const std::string& name, double nd) {
  if (lumic::resolve_glass(name)) return name;
  const std::string stand_in = "bench-" + name;
  lumic::register_custom_glass(stand_in, lumic::SellmeierCoeffs{nd * nd - 1.0, 0, 0, 0, 1, 1});
  return stand_in;
}

Json row(std::optional<double> radius, double thick, const std::string& glass, double sd,
         bool stop = false, bool image = false) {
  Json s = {{"thick", thick}, {"glass", glass}, {"sd", sd}};
  if (radius) s["radius"] = *radius;
  if (stop) s["isSto"] = true;
  if (image) s["isImg"] = true;
  return s;
}

const Json& double_gauss_json() {
  static const Json design = [] {
    const std::string ssk2 = glass_or_stand_in("N-SSK2", 1.62229);
    const std::string sk2 = glass_or_stand_in("N-SK2", 1.60738);
    const std::string f5 = glass_or_stand_in("F5", 1.60342);
    return Json::array({
        row(56.20238, 8.75, ssk2, 15.0),
        row(152.2858, 0.5, "", 14.0),
        row(37.68262, 12.5, sk2, 13.0),
        row(std::nullopt, 3.8, f5, 12.0),
        row(24.2313, 16.36944, "", 11.0),
        row(std::nullopt, 13.74796, "", 10.0, true),
        row(-28.37731, 3.8, f5, 11.0),
        row(std::nullopt, 11.0, "N-SK16", 12.0),
        row(-37.92546, 0.5, "", 13.0),
        row(177.41176, 7.0, "N-SK16", 14.0),
        row(-79.41143, 61.48754, "", 14.0),
        row(std::nullopt, 0.0, "", 30.0, false, true),
    });
  }();
  return design;
}

const std::vector<lumic::JsSurface>& double_gauss() {
  static const std::vector<lumic::JsSurface> surfaces = [] {
    std::vector<lumic::JsSurface> out;
    for (const auto& s : double_gauss_json()) out.push_back(kestrum::read_js_surface(s));
    return out;
  }();
  return surfaces;
}

const std::vector<double> kFields{0.0, 10.0, 14.0};
const std::vector<double> kWavelengths{0.4861, 0.5876, 0.6563};
constexpr double kPrimary = 0.5876;

// One core: the figures the targets are stated for.
struct OneCore {
  tbb::global_control limit{tbb::global_control::max_allowed_parallelism, 1};
};

void through_router(benchmark::State& state, const char* name, Json args) {
  const OneCore one_core;
  args["surfaces"] = double_gauss_json();
  const kestrum::Command& command = *kestrum::find_command(name);
  kestrum::NullEventSink sink;
  kestrum::CommandContext context{sink};
  for (auto _ : state) {
    const kestrum::Reply reply = kestrum::run_command(command, args, context);
    if (!reply.ok) state.SkipWithError(reply.text.c_str());
    benchmark::DoNotOptimize(reply.text.data());
  }
}

void BM_ParaxialAnalysis(benchmark::State& state) {
  const OneCore one_core;
  for (auto _ : state)
    benchmark::DoNotOptimize(kestrum::paraxial_analysis(double_gauss(), kPrimary));
}
BENCHMARK(BM_ParaxialAnalysis)->Unit(benchmark::kMillisecond);

void BM_TracePrescription9(benchmark::State& state) {
  const OneCore one_core;
  for (auto _ : state) {
    benchmark::DoNotOptimize(kestrum::trace_prescription(double_gauss(), kFields, kPrimary, 9,
                                                         std::nullopt, std::nullopt, std::nullopt));
  }
}
BENCHMARK(BM_TracePrescription9)->Unit(benchmark::kMillisecond);

void spot_hexapolar6(benchmark::State& state) {
  for (auto _ : state) {
    benchmark::DoNotOptimize(kestrum::spot_diagram(double_gauss(), kFields, kWavelengths, 6,
                                                   std::nullopt, std::nullopt, std::nullopt,
                                                   std::string("hexapolar")));
  }
}

void BM_SpotHexapolar6(benchmark::State& state) {
  const OneCore one_core;
  spot_hexapolar6(state);
}
BENCHMARK(BM_SpotHexapolar6)->Unit(benchmark::kMillisecond);

// The nine field-wavelength pairs on every core.
void BM_SpotHexapolar6Parallel(benchmark::State& state) { spot_hexapolar6(state); }
BENCHMARK(BM_SpotHexapolar6Parallel)->Unit(benchmark::kMillisecond)->UseRealTime();

void ray_fan41(benchmark::State& state) {
  for (auto _ : state) {
    benchmark::DoNotOptimize(kestrum::ray_fan(double_gauss(), kFields, kWavelengths, 41,
                                              std::nullopt, std::nullopt, std::nullopt));
  }
}

void BM_RayFan41(benchmark::State& state) {
  const OneCore one_core;
  ray_fan41(state);
}
BENCHMARK(BM_RayFan41)->Unit(benchmark::kMillisecond);

// The nine field-wavelength pairs on every core.
void BM_RayFan41Parallel(benchmark::State& state) { ray_fan41(state); }
BENCHMARK(BM_RayFan41Parallel)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Seidel(benchmark::State& state) {
  const OneCore one_core;
  for (auto _ : state)
    benchmark::DoNotOptimize(kestrum::seidel_aberrations(double_gauss(), 14.0, kPrimary));
}
BENCHMARK(BM_Seidel)->Unit(benchmark::kMillisecond);

void BM_Chromatic60(benchmark::State& state) {
  const OneCore one_core;
  for (auto _ : state)
    benchmark::DoNotOptimize(kestrum::chromatic_aberration(double_gauss(), kFields, 60));
}
BENCHMARK(BM_Chromatic60)->Unit(benchmark::kMillisecond);

void BM_Distortion21(benchmark::State& state) {
  const OneCore one_core;
  for (auto _ : state)
    benchmark::DoNotOptimize(kestrum::distortion_curve(double_gauss(), 14.0, kPrimary, 21));
}
BENCHMARK(BM_Distortion21)->Unit(benchmark::kMillisecond);

void BM_Vignetting200x21(benchmark::State& state) {
  const OneCore one_core;
  for (auto _ : state) {
    benchmark::DoNotOptimize(kestrum::vignetting_map(double_gauss(), 14.0, kPrimary, 200, 21));
  }
}
BENCHMARK(BM_Vignetting200x21)->Unit(benchmark::kMillisecond);

void BM_Json_ParaxialAnalysis(benchmark::State& state) {
  through_router(state, "paraxial_analysis", {{"wavelength", kPrimary}});
}
BENCHMARK(BM_Json_ParaxialAnalysis)->Unit(benchmark::kMillisecond);

void BM_Json_TracePrescription9(benchmark::State& state) {
  through_router(
      state, "trace_prescription",
      {{"fields", kFields}, {"wavelength", kPrimary}, {"nRays", 9u}, {"fieldType", nullptr}});
}
BENCHMARK(BM_Json_TracePrescription9)->Unit(benchmark::kMillisecond);

void BM_Json_SpotHexapolar6(benchmark::State& state) {
  through_router(state, "spot_diagram",
                 {{"fields", kFields},
                  {"wavelengths", kWavelengths},
                  {"nRays", 6u},
                  {"sampling", "hexapolar"}});
}
BENCHMARK(BM_Json_SpotHexapolar6)->Unit(benchmark::kMillisecond);

void BM_Json_RayFan41(benchmark::State& state) {
  through_router(state, "ray_fan",
                 {{"fields", kFields}, {"wavelengths", kWavelengths}, {"nRays", 41u}});
}
BENCHMARK(BM_Json_RayFan41)->Unit(benchmark::kMillisecond);

void BM_Json_Seidel(benchmark::State& state) {
  through_router(state, "seidel_aberrations", {{"fieldAngle", 14.0}, {"wavelength", kPrimary}});
}
BENCHMARK(BM_Json_Seidel)->Unit(benchmark::kMillisecond);

void BM_Json_Chromatic60(benchmark::State& state) {
  through_router(state, "chromatic_aberration", {{"fields", kFields}, {"nRays", 60u}});
}
BENCHMARK(BM_Json_Chromatic60)->Unit(benchmark::kMillisecond);

void BM_Json_Distortion21(benchmark::State& state) {
  through_router(state, "distortion_curve",
                 {{"maxField", 14.0}, {"wavelength", kPrimary}, {"nPoints", 21u}});
}
BENCHMARK(BM_Json_Distortion21)->Unit(benchmark::kMillisecond);

void BM_Json_Vignetting200x21(benchmark::State& state) {
  through_router(
      state, "vignetting_map",
      {{"maxField", 14.0}, {"wavelength", kPrimary}, {"nRays", 200u}, {"nFieldSamples", 21u}});
}
BENCHMARK(BM_Json_Vignetting200x21)->Unit(benchmark::kMillisecond);

// Quick focus: 6 rings, range 2, centred on the paraxial back focus.
void quick_focus(benchmark::State& state) {
  const double bfl = kestrum::paraxial_analysis(double_gauss(), kPrimary).bfl;
  for (auto _ : state) {
    benchmark::DoNotOptimize(kestrum::find_best_focus_rms(double_gauss(), kFields, kWavelengths,
                                                          2.0, bfl, 6, std::nullopt, std::nullopt,
                                                          std::nullopt));
  }
}

void BM_QuickFocusOneCore(benchmark::State& state) {
  const OneCore one_core;
  quick_focus(state);
}
BENCHMARK(BM_QuickFocusOneCore)->Unit(benchmark::kMillisecond);

void BM_QuickFocusParallel(benchmark::State& state) { quick_focus(state); }
BENCHMARK(BM_QuickFocusParallel)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
