// Commands of the command thread at the edge of their work budget, on one
// core: each request is scaled up (more fields, operands or surfaces) until
// one more step would be refused, then read, run and answered as the command
// runner does. Target: about 2 s each, so a quick command sent meanwhile never
// waits longer than that.
#include <benchmark/benchmark.h>
#include <tbb/global_control.h>

#include <functional>
#include <string>

#include "router/command.hpp"
#include "router/json.hpp"
#include "router/request_body.hpp"
#include "router/work_budget.hpp"

namespace {

using kestrum::Json;

// `count` weak lenses that every ray passes, the last surface the image.
Json relay(int count) {
  // `count` is the number of surfaces. Even ones have radius 2000 with glass behind, odd ones
  // -2000 with air, so relay(20) is nine biconvex lenses and a tenth whose flat back is the image.
  // With a count of 1 the single surface is both stop and image.
  Json surfaces = Json::array();
  for (int i = 0; i < count; ++i) {
    Json s = Json::object();
    s["radius"] = i + 1 == count ? Json(nullptr) : Json(i % 2 == 0 ? 2000.0 : -2000.0);
    s["thick"] = 2.0;
    s["glass"] = i % 2 == 0 ? "N-BK7" : "";
    s["sd"] = 200.0;
    s["isSto"] = i == 0;
    s["isImg"] = i + 1 == count;
    surfaces.push_back(s);
  }
  return surfaces;
}

// `count` evenly spaced values: spread(3, 0.48, 0.01) gives 0.48, 0.49 and 0.50. An end value is
// not fixed, so a larger count widens the span; 1000 fields at a step of 0.005 reach 4.995.
Json spread(int count, double first, double step) {
  Json list = Json::array();
  for (int i = 0; i < count; ++i) list.push_back(first + step * i);
  return list;
}

// The base request shared by the cases below. It carries both a wavelength list and a single
// wavelength, so that one base serves them all; each case adds its own keys.
Json design(int surfaces, int fields, int wavelengths) {
  Json args = Json::object();
  args["surfaces"] = relay(surfaces);
  args["fields"] = spread(fields, 0.0, 0.005);
  args["wavelengths"] = spread(wavelengths, 0.48, 0.01);
  args["primaryWlIdx"] = 0;
  args["wavelength"] = 0.55;
  return args;
}

// The largest scale (up to `most`) whose request stays within the budget.
int largest_within(const std::string& command, const std::function<Json(int)>& make, int most) {
  // Bisection, which needs an estimate that does not fall as the scale grows. Scale 1 is taken to
  // fit without being tried, and if `most` itself fits, it is the answer and the budget is not
  // what stopped the growth. For 1 to 1000 the first try is 501, then 751 or 251.
  int low = 1, high = most;
  while (low < high) {
    // Rounded up so that `low = mid` always moves on: with low 1 and high 2, rounding down would
    // try 1 again without end.
    const int mid = (low + high + 1) / 2;
    const auto args = kestrum::read_arguments(*kestrum::find_command(command), kestrum::write_json(make(mid)));
    if (kestrum::estimate_work(*kestrum::find_command(command), *args).total <= kestrum::kCommandWorkLimit)
      low = mid;
    else
      high = mid - 1;
  }
  return low;
}

// Finds the scale and writes the request before the timed loop. Each pass then parses the text
// afresh and runs the command, so reading the request is part of the measured time while the
// search is not.
void at_budget(benchmark::State& state, const std::string& command, const std::function<Json(int)>& make,
               int most) {
  // The limit holds for as long as this object lives, that is, for the search and the timed loop
  // alike.
  tbb::global_control one_core(tbb::global_control::max_allowed_parallelism, 1);
  const int scale = largest_within(command, make, most);
  const std::string body = kestrum::write_json(make(scale));
  const kestrum::Command* found = kestrum::find_command(command);
  kestrum::NullEventSink events;
  kestrum::RunControl control;
  kestrum::CommandContext context{events, control};
  std::size_t answer = 0;
  for (auto _ : state) {
    const auto args = kestrum::read_arguments(*kestrum::find_command(command), body);
    const kestrum::Reply reply = kestrum::run_command(*found, *args, context);
    if (!reply.ok) state.SkipWithError(reply.text.c_str());
    answer = reply.text.size();
  }
  state.counters["scale"] = scale;
  state.counters["answer_MiB"] = static_cast<double>(answer) / (1 << 20);
  // Worked out again for the chosen scale, so that the report shows how close the request came to
  // kCommandWorkLimit.
  state.counters["work"] = kestrum::estimate_work(*found, *kestrum::read_arguments(*found, body)).total;
}

// Picks one case by name; the names exclude one another, so a single at_budget call runs. Most
// names are the command's own, while spot_diagram_odd and efl_long_names are special requests to
// another command. A new case needs both a branch here and a registration below, with the same
// string.
void BM_AtBudget(benchmark::State& state, const char* command) {
  const std::string name = command;
  // Takes the request by value and returns the changed copy, so calls can be nested and each scale
  // starts from a fresh design.
  const auto with = [](Json args, const char* key, const Json& value) {
    args[key] = value;
    return args;
  };
  if (name == "spot_diagram")
    at_budget(state, name, [&](int f) { return with(with(design(20, f, 10), "nRays", 500), "sampling", "grid"); }, 1000);
  if (name == "ray_fan")
    at_budget(state, name, [&](int f) { return with(design(20, f, 10), "nRays", 101); }, 1000);
  if (name == "trace_prescription")
    at_budget(state, name, [&](int f) { return with(design(20, f, 1), "nRays", 10001); }, 1000);
  if (name == "find_best_focus_rms")
    at_budget(state, name, [&](int f) { return with(with(design(20, f, 10), "nRings", 12), "defocusRange", 2.0); }, 1000);
  if (name == "chromatic_aberration")
    at_budget(state, name, [&](int f) { return with(design(20, f, 1), "nRays", 200); }, 1000);
  if (name == "get_operand_values") {
    Json spot = Json::object();
    spot["kind"] = "rms_spot";
    at_budget(state, name, [&](int n) { return with(design(20, 10, 1), "operands", Json(std::vector<Json>(n, spot))); },
              10000);
  }
  // With a single field and wavelength, the scale here is the number of surfaces, as it is for the
  // wavefront and through-focus cases.
  if (name == "vignetting_map")
    at_budget(state, name, [&](int s) { return with(with(with(design(s, 1, 1), "nRays", 500), "nFieldSamples", 51), "maxField", 1.0); }, 10000);
  if (name == "wavefront_map")
    at_budget(state, name, [&](int s) { return with(with(with(design(s, 1, 1), "gridSize", 64), "fieldAngle", 0.5), "fNumber", 8.0); }, 10000);
  if (name == "spot_diagram_odd") {
    // Flat odd aspheres of 1,000 terms each in front of the relay: the
    // probe's design, as many surfaces as the budget allows.
    const auto make = [&](int count) {
      Json args = with(design(20, 3, 3), "nRays", 6);
      Json odd = Json::object();
      odd["type"] = "OddAsphere";
      odd["thick"] = 1.0;
      odd["glass"] = "";
      odd["sd"] = 200.0;
      odd["oddCoeffs"] = Json::array();
      // The first number runs from 1 to 30 and starts over (t = 29 gives 30, t = 30 gives 1). The
      // second is zero, so the terms add work but leave the surface flat.
      for (int t = 0; t < 1000; ++t) odd["oddCoeffs"].push_back(Json::array({1 + t % 30, 0.0}));
      Json surfaces = Json(std::vector<Json>(static_cast<std::size_t>(count), odd));
      // The relay goes behind the aspheres, which keeps the image last. Its stop moves from index
      // 0 to index `count`.
      for (const Json& s : args["surfaces"]) surfaces.push_back(s);
      args["surfaces"] = surfaces;
      return args;
    };
    at_budget(state, "spot_diagram", make, 2397);
  }
  if (name == "efl_long_names") {
    // 10,000 focal-length operands over glass names of growing length.
    const auto make = [&](int length) {
      Json args = design(20, 1, 1);
      // Only the surfaces with glass are renamed, 10 of the 20, so each step in length adds 10
      // characters to the request. Air must keep its empty name.
      for (Json& s : args["surfaces"])
        if (s["glass"] != "") s["glass"] = std::string(static_cast<std::size_t>(length), 'G');
      Json efl = Json::object();
      efl["kind"] = "efl";
      args["operands"] = Json(std::vector<Json>(10000, efl));
      return args;
    };
    at_budget(state, "get_operand_values", make, 1 << 20);
  }
  if (name == "through_focus_mtf") {
    const auto make = [&](int s) {
      Json args = with(with(design(s, 1, 1), "nSteps", 61), "gridSize", 32);
      args["fieldAngle"] = 0.5;
      args["targetFrequency"] = 20.0;
      args["defocusRange"] = 0.2;
      args["fNumber"] = 8.0;
      return args;
    };
    at_budget(state, name, make, 10000);
  }
}

}  // namespace

// The second argument is the label in the report, the third the string handed to BM_AtBudget. One
// fixed iteration keeps the library from calling the function again to settle a count, which would
// repeat the whole search.
BENCHMARK_CAPTURE(BM_AtBudget, spot_diagram, "spot_diagram")->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK_CAPTURE(BM_AtBudget, ray_fan, "ray_fan")->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK_CAPTURE(BM_AtBudget, trace_prescription, "trace_prescription")->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK_CAPTURE(BM_AtBudget, find_best_focus_rms, "find_best_focus_rms")->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK_CAPTURE(BM_AtBudget, chromatic_aberration, "chromatic_aberration")->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK_CAPTURE(BM_AtBudget, get_operand_values, "get_operand_values")->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK_CAPTURE(BM_AtBudget, vignetting_map, "vignetting_map")->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK_CAPTURE(BM_AtBudget, wavefront_map, "wavefront_map")->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK_CAPTURE(BM_AtBudget, through_focus_mtf, "through_focus_mtf")->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK_CAPTURE(BM_AtBudget, spot_diagram_odd, "spot_diagram_odd")->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK_CAPTURE(BM_AtBudget, efl_long_names, "efl_long_names")->Unit(benchmark::kMillisecond)->Iterations(1);

BENCHMARK_MAIN();
