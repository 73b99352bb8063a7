// The analysis commands the page sends on every edit, on the double-Gauss
// sample design with the page refresh's arguments, body alone and through the
// router (binding, body and JSON writing). Spots, fans and quick focus also
// on every core.
#include <benchmark/benchmark.h>
#include <tbb/global_control.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "against_target.hpp"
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
#include "router/request_body.hpp"
#include "router/surface_json.hpp"

namespace {

using kestrum::Json;

// Catalogue glasses, or constant-index stand-ins when the catalogue lacks them.
std::string glass_or_stand_in(const std::string& name, double nd) {
  if (lumic::resolve_glass(name)) return name;
  const std::string stand_in = "bench-" + name;
  // With C1 = 0 the first Sellmeier term loses its wavelength dependence, and the other two have B
  // = 0, so n² = 1 + (nd² - 1) = nd² at the wavelengths used here. For nd = 1.62229 the one
  // coefficient is about 1.6318. The trace costs the same kind of work, but colour errors from
  // such a glass vanish.
  lumic::register_custom_glass(stand_in, lumic::SellmeierCoeffs{nd * nd - 1.0, 0, 0, 0, 1, 1});
  return stand_in;
}

// A flat surface is a row without the "radius" key, and the stop and image flags are written only
// when true. The page's own rows differ: page_surface writes a null radius and both flags.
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

// Decoded from the same JSON that through_router sends, so the direct and the router benchmarks
// measure one design and can't drift apart when a row is edited.
const std::vector<lumic::JsSurface>& double_gauss() {
  static const std::vector<lumic::JsSurface> surfaces = [] {
    std::vector<lumic::JsSurface> out;
    for (const auto& s : double_gauss_json()) out.push_back(kestrum::read_js_surface(s));
    return out;
  }();
  return surfaces;
}

// Three fields by three wavelengths give the nine pairs that the spot, fan and focus benchmarks
// can share out among cores.
const std::vector<double> kFields{0.0, 10.0, 14.0};
const std::vector<double> kWavelengths{0.4861, 0.5876, 0.6563};
constexpr double kPrimary = 0.5876;

// One core: the figures the targets are stated for.
struct OneCore {
  // The limit holds only while this object lives, so a benchmark keeps a named OneCore local
  // across its whole loop; an unnamed temporary would lift the limit before the first iteration.
  tbb::global_control limit{tbb::global_control::max_allowed_parallelism, 1};
};

// Setup stays outside the loop: the arguments are already parsed JSON, so reading the request text
// isn't in these timings (page_refresh does time it). The looked-up command is dereferenced
// without a check, so `name` must be a registered one. `args` is taken by value because the
// surfaces are added to it here.
void through_router(benchmark::State& state, const char* name, Json args) {
  const OneCore one_core;
  args["surfaces"] = double_gauss_json();
  const kestrum::Command& command = *kestrum::find_command(name);
  kestrum::NullEventSink sink;
  kestrum::RunControl control;
  kestrum::CommandContext context{sink, control};
  for (auto _ : state) {
    const kestrum::Reply reply = kestrum::run_command(command, args, context);
    // The reply's text becomes the benchmark's error, so a command that fails early isn't reported
    // as a fast one.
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

// The direct benchmarks and their BM_Json_ twins use the same fields, wavelengths and ray counts;
// the difference between the two figures is what the router adds.
void BM_TracePrescription9(benchmark::State& state) {
  const OneCore one_core;
  for (auto _ : state) {
    benchmark::DoNotOptimize(kestrum::trace_prescription(double_gauss(), kFields, kPrimary, 9));
  }
}
BENCHMARK(BM_TracePrescription9)->Unit(benchmark::kMillisecond);

// Sets no thread limit itself: the caller decides, by holding a OneCore or not, and both variants
// then time exactly the same work.
void spot_hexapolar6(benchmark::State& state) {
  for (auto _ : state) {
    benchmark::DoNotOptimize(kestrum::spot_diagram(double_gauss(), kFields, kWavelengths, 6, {},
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
// Wall time is needed here: by default the CPU time of the calling thread alone steers the
// iteration count, and it leaves out what the TBB workers do.
BENCHMARK(BM_SpotHexapolar6Parallel)->Unit(benchmark::kMillisecond)->UseRealTime();

// Follows the pattern of spot_hexapolar6: one shared loop, with the core limit left to the caller.
void ray_fan41(benchmark::State& state) {
  for (auto _ : state) {
    benchmark::DoNotOptimize(kestrum::ray_fan(double_gauss(), kFields, kWavelengths, 41));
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

// The Seidel, distortion and vignetting benchmarks take a single field, 14.0, the largest of
// kFields, just as the page refresh passes its design's largest field.
void BM_Seidel(benchmark::State& state) {
  const OneCore one_core;
  for (auto _ : state)
    benchmark::DoNotOptimize(kestrum::seidel_aberrations(double_gauss(), 14.0, kPrimary));
}
BENCHMARK(BM_Seidel)->Unit(benchmark::kMillisecond);

// The last argument is the ray count (nRays in the JSON twin). No wavelengths are passed, in
// either version.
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

// The order of the two counts matters and the compiler won't catch a swap: 200 is nRays and 21 is
// nFieldSamples, as the JSON twin spells out.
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

// The `u` suffix makes the JSON library store an unsigned number, the kind its parser also yields
// for a non-negative integer in a request body. A plain 9 would be stored as signed.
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
  // The centre is worked out once before the loop, so the paraxial analysis isn't part of the
  // focus timing.
  const double bfl = kestrum::paraxial_analysis(double_gauss(), kPrimary).bfl;
  for (auto _ : state) {
    benchmark::DoNotOptimize(kestrum::find_best_focus_rms(double_gauss(), kFields, kWavelengths,
                                                          2.0, bfl, 6));
  }
}

void BM_QuickFocusOneCore(benchmark::State& state) {
  const OneCore one_core;
  quick_focus(state);
}
BENCHMARK(BM_QuickFocusOneCore)->Unit(benchmark::kMillisecond);

void BM_QuickFocusParallel(benchmark::State& state) { quick_focus(state); }
BENCHMARK(BM_QuickFocusParallel)->Unit(benchmark::kMillisecond)->UseRealTime();

// One page refresh with the page's own arguments, its commands answered one
// at a time in the order the page sends them; each is timed from its request
// body to its reply text (reading, binding, body, JSON writing). The
// wavefront maps go without an F-number, as the page sends them (the engine
// takes the design's own), on the page's 64 grid.
// Counters: the median of the whole refresh and of each command (ms).
Json page_surface(Json radius, double thick, const char* glass, double sd) {
  // `radius` is a Json so that nullptr can be passed for a flat surface, which goes out as null.
  // Both flags start false; the design functions then set the stop and image rows by index.
  return Json{{"type", "Standard"}, {"radius", radius}, {"thick", thick}, {"glass", glass},
              {"sd", sd},           {"isImg", false},   {"isSto", false}};
}

// The default design: the Cooke triplet, fields 0, 14 and 20 degrees, 0.48,
// 0.55 and 0.65 µm, EPD 10.
Json cooke_page_surfaces() {
  Json surfaces = Json::array({
      page_surface(22.01359, 3.25896, "N-SK16", 7.5),
      page_surface(-435.76044, 6.00755, "", 7.5),
      page_surface(-22.21328, 0.99997, "F2", 5.5),
      page_surface(20.29192, 4.75041, "", 5.0),
      page_surface(79.6836, 2.95208, "N-SK16", 5.5),
      page_surface(-18.39533, 42.20778, "", 8.0),
      page_surface(nullptr, 0.0, "", 22.0),
  });
  // These indices count from 0 and follow the rows above: 3 is the surface of radius 20.29192, 6
  // the closing flat row. Inserting a row means moving them.
  surfaces[3]["isSto"] = true;
  surfaces[6]["isImg"] = true;
  return surfaces;
}

// The Petzval sample: fields 0, 3.5 and 7 degrees at the F, d and C lines,
// whose wavefront needs pupil grids finer than the page's 64.
Json petzval_page_surfaces() {
  Json surfaces = Json::array({
      page_surface(39.4822, 11.0, "N-LAK12", 20.7),
      page_surface(-67.8376, 1.524, "", 20.7),
      page_surface(-51.6804, 4.064, "SF4", 19.4),
      page_surface(108.1137, 2.54, "", 19.4),
      page_surface(nullptr, 22.8575, "", 18.09345146046853),
      page_surface(33.6916, 7.62, "N-LAK12", 15.6),
      page_surface(-56.8889, 5.6413, "", 15.6),
      page_surface(-27.623, 2.032, "LF5", 11.5),
      page_surface(-193.2717, 17.4489, "", 11.5),
      page_surface(nullptr, 0.0, "", 6.7),
  });
  // Here the stop is a flat row of its own between the two lens groups (index 4), and the image is
  // the last row (index 9).
  surfaces[4]["isSto"] = true;
  surfaces[9]["isImg"] = true;
  return surfaces;
}

// The spot diagram and ray fan get the whole wavelength list; the other commands that take a
// wavelength get only the primary one.
struct PageDesign {
  Json surfaces;
  std::vector<double> fields;
  std::vector<double> wavelengths;
  double wavelength;  // the primary one
};

// The body is kept as text so that page_refresh can time the parsing too; serialising it happens
// beforehand and isn't timed.
struct RefreshRequest {
  std::string name;     // the command
  std::string counter;  // its counter's name ("wavefront_map_1")
  std::string body;
};

// Builds the refresh in sending order: two first commands, six analyses, then one wavefront map
// per field. A design with three fields gives 2 + 6 + 3 = 11 requests.
std::vector<RefreshRequest> page_refresh_requests(const PageDesign& design) {
  const Json fields = design.fields;
  const Json wavelengths = design.wavelengths;
  const double wavelength = design.wavelength;
  // The largest field by size, so a negative one counts as well: fields 0, 14 and 20 give 20. If
  // no field is off axis, or there are none, 1.0 is used, so the commands that sweep up to
  // maxField still have a range.
  double max_field = 0.0;
  for (double f : design.fields) max_field = std::max(max_field, std::abs(f));
  if (!(max_field > 0.0)) max_field = 1.0;
  const Json infinite = {{"fieldType", nullptr}, {"objectDist", nullptr}, {"objectNa", nullptr}};
  // Adds the three keys as explicit nulls, as opposed to leaving them out, so binding has to
  // handle them. A key of the same name already in `args` would be overwritten.
  const auto with_finite = [&](Json args) {
    args.update(infinite);
    return args;
  };
  std::vector<std::pair<std::string, Json>> requests = {
      {"paraxial_analysis", {{"wavelength", wavelength}}},
      {"trace_prescription",
       with_finite({{"fields", fields}, {"wavelength", wavelength}, {"nRays", 9}})},
  };
  const std::vector<std::pair<std::string, Json>> analyses = {
      {"spot_diagram", with_finite({{"fields", fields},
                                    {"wavelengths", wavelengths},
                                    {"nRays", 6},
                                    {"sampling", "hexapolar"}})},
      {"ray_fan", with_finite({{"fields", fields}, {"wavelengths", wavelengths}, {"nRays", 41}})},
      {"chromatic_aberration", {{"fields", fields}, {"nRays", 60}}},
      {"seidel_aberrations", {{"fieldAngle", max_field}, {"wavelength", wavelength}}},
      {"distortion_curve", {{"maxField", max_field}, {"wavelength", wavelength}, {"nPoints", 21}}},
      {"vignetting_map",
       {{"maxField", max_field}, {"wavelength", wavelength}, {"nRays", 200}, {"nFieldSamples", 21}}},
  };
  requests.insert(requests.end(), analyses.begin(), analyses.end());
  // The largest answers last, as the page asks them.
  for (double field : design.fields) {
    requests.push_back({"wavefront_map", {{"fieldAngle", field},
                                          {"wavelength", wavelength},
                                          {"gridSize", 64},
                                          {"fNumber", nullptr}}});
  }
  std::vector<RefreshRequest> out;
  std::size_t wavefronts = 0;
  // The wavefront maps share a command name but need separate counters, else the timings of all
  // fields would be pooled into one median. They become wavefront_map_0, _1 and _2; other commands
  // keep their own name, so a second request of one of those would share its counter.
  for (auto& [name, args] : requests) {
    Json body = Json{{"surfaces", design.surfaces}};
    body.update(args);
    std::string counter = name;
    if (name == "wavefront_map") counter += "_" + std::to_string(wavefronts++);
    out.push_back({name, counter, body.dump()});
  }
  return out;
}

// Runs the refresh; on every core its median is reported against `target_ms`.
void page_refresh(benchmark::State& state, const PageDesign& design, double target_ms) {
  // The benchmark argument is a switch, not a core count: 0 means every core, and the registered 1
  // means one.
  const bool every_core = state.range(0) == 0;
  const tbb::global_control cores(tbb::global_control::max_allowed_parallelism,
                                  every_core ? std::thread::hardware_concurrency() : 1);
  kestrum::NullEventSink sink;
  kestrum::RunControl control;
  kestrum::CommandContext context{sink, control};
  // Requests are built and serialised before timing starts, so the loop sees only finished bodies.
  const std::vector<RefreshRequest> requests = page_refresh_requests(design);
  std::vector<double> totals;
  std::map<std::string, std::vector<double>> each;
  for (auto _ : state) {
    const auto refresh_start = std::chrono::steady_clock::now();
    for (const RefreshRequest& request : requests) {
      const auto start = std::chrono::steady_clock::now();
      const kestrum::Command& command = *kestrum::find_command(request.name);
      // Parsing is repeated in every iteration on purpose: it belongs to the cost of a request, as
      // does the command lookup before it.
      const auto args = kestrum::read_arguments(command, request.body);
      if (!args) {
        // An unreadable body leaves the function at once, before any counter is set, since there
        // are no arguments to run with.
        state.SkipWithError(("unreadable request: " + request.name).c_str());
        return;
      }
      const kestrum::Reply reply = kestrum::run_command(command, *args, context);
      benchmark::DoNotOptimize(reply.text.data());
      // Taken once the reply text exists, so writing the JSON is included.
      each[request.counter].push_back(bench::elapsed_ms(start));
      if (!reply.ok) state.SkipWithError(reply.text.c_str());
    }
    // Measured around the whole request loop instead of summed, so it also holds the small cost of
    // the bookkeeping between commands.
    totals.push_back(bench::elapsed_ms(refresh_start));
  }
  // Gives counters such as "wavefront_map_1_ms". Each is a median of its own, so they needn't add
  // up to the refresh median. The samples are moved out, which leaves the map's vectors spent.
  for (auto& [counter, times] : each) state.counters[counter + "_ms"] = bench::median(std::move(times));
  const double total = bench::median(std::move(totals));
  // The target is stated for every core, so the one-core run shows its figure without a verdict.
  if (every_core) {
    bench::report_target(state, "ms", total, target_ms);
  } else {
    state.counters["ms"] = total;
  }
}

// Target on every core: the refresh <= 10 ms.
void BM_PageRefreshCooke(benchmark::State& state) {
  // In order: surfaces, fields, wavelengths, primary wavelength, then the target in ms.
  page_refresh(state, {cooke_page_surfaces(), {0.0, 14.0, 20.0}, {0.48, 0.55, 0.65}, 0.55}, 10.0);
}
// Run twice, shown as cores:1 and cores:0, the second meaning every core. Wall time is used
// because the worker threads' share would be missing from the calling thread's CPU time.
BENCHMARK(BM_PageRefreshCooke)
    ->ArgNames({"cores"})
    ->Arg(1)
    ->Arg(0)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// Target on every core: the refresh <= 100 ms, pupil grids of up to 505 included.
void BM_PageRefreshPetzval(benchmark::State& state) {
  // Same requests as for the triplet, so the higher target reflects the design alone.
  page_refresh(state,
               {petzval_page_surfaces(), {0.0, 3.5, 7.0}, {0.48613, 0.58756, 0.65627}, 0.58756},
               100.0);
}
BENCHMARK(BM_PageRefreshPetzval)
    ->ArgNames({"cores"})
    ->Arg(1)
    ->Arg(0)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace

// The BENCHMARK lines register their functions during static initialisation, so main finds them
// all; a single one can be picked with --benchmark_filter.
BENCHMARK_MAIN();
