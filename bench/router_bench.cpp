// The router's own costs: binding arguments from JSON and writing results.
#include <benchmark/benchmark.h>
#include <tbb/global_control.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <optional>
#include <string>
#include <vector>

#include "../tests/unit/fixtures_diffraction.hpp"
#include "against_target.hpp"
#include "support/cooke_request.hpp"
#include "analysis/spot_diagram.hpp"
#include "diffraction/wavefront_map.hpp"
#include "router/analysis_json.hpp"
#include "router/args.hpp"
#include "router/command.hpp"
#include "router/diffraction_json.hpp"
#include "router/request_body.hpp"
#include "router/surface_json.hpp"

namespace {

using kestrum::Json;

// A twelve-surface design as the page sends it (object form, every key).
Json twelve_surfaces() {
  Json surfaces = Json::array();
  for (int i = 0; i < 12; ++i) {
    Json s = Json::object();
    s["type"] = "Standard";
    s["radius"] = i % 2 == 0 ? 50.0 + i : -45.0 - i;
    s["thick"] = 3.5 + 0.1 * i;
    s["glass"] = i % 2 == 0 ? "N-BK7" : "";
    s["sd"] = 10.0;
    s["isImg"] = i == 11;
    s["isSto"] = i == 4;
    s["k"] = 0.0;
    s["asphereCoeffs"] = Json::array({0.0, 1e-6, -2e-9});
    s["coneAngle"] = 0.0;
    s["radiusX"] = nullptr;
    s["radiusY"] = nullptr;
    s["kX"] = 0.0;
    s["kY"] = 0.0;
    s["oddCoeffs"] = Json::array();
    surfaces.push_back(std::move(s));
  }
  return surfaces;
}

// The request of paraxial_analysis from its body text to the typed records,
// as the command runner reads it and the command binds it. Target: >= 20,000
// bindings per second on one core (the median binding time, so other load on
// the machine does not count).
void BM_BindParaxialAnalysis(benchmark::State& state) {
  Json args = Json::object();
  args["surfaces"] = twelve_surfaces();
  args["wavelength"] = 0.5876;
  const std::string body = args.dump();
  const kestrum::Command& command = *kestrum::find_command("paraxial_analysis");
  const double median_ms = bench::median_ms(state, [&] {
    const auto request = kestrum::read_arguments(command, body);
    const kestrum::ArgReader reader(*request, "paraxial_analysis");
    auto surfaces = reader.surfaces();
    const double wavelength = reader.number("wavelength");
    benchmark::DoNotOptimize(surfaces);
    benchmark::DoNotOptimize(wavelength);
  });
  bench::report_target(state, "bindings_per_s", median_ms > 0.0 ? 1000.0 / median_ms : 0.0,
                       20'000.0, /*at_most=*/false);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * body.size()));
}
BENCHMARK(BM_BindParaxialAnalysis);

// The parse alone, to tell it from the binding.
void BM_ParseParaxialBody(benchmark::State& state) {
  Json args = Json::object();
  args["surfaces"] = twelve_surfaces();
  args["wavelength"] = 0.5876;
  const std::string body = args.dump();
  for (auto _ : state) benchmark::DoNotOptimize(kestrum::parse_arguments(body));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * body.size()));
}
BENCHMARK(BM_ParseParaxialBody);

// A PNG export as write_bytes receives it. Target: >= 25 MB/s of JSON text.
void BM_BindWriteBytes(benchmark::State& state) {
  Json args = Json::object();
  args["path"] = "/tmp/plot.png";
  args["data"] = Json::array();
  for (int i = 0; i < 1 << 20; ++i) args["data"].push_back((i * 131) % 256);
  const std::string body = args.dump();
  for (auto _ : state) {
    const auto parsed = kestrum::read_request(body, kestrum::BodyForm::byte_data);
    const kestrum::ArgReader reader(*parsed, "write_bytes");
    benchmark::DoNotOptimize(reader.text("path"));
    benchmark::DoNotOptimize(reader.bytes("data"));
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * body.size()));
}
BENCHMARK(BM_BindWriteBytes)->Unit(benchmark::kMillisecond);

// A spot-diagram-sized result of floats. Target: >= 20 MB/s of JSON written.
void BM_WriteResult(benchmark::State& state) {
  Json result = Json::object();
  Json points = Json::array();
  for (int i = 0; i < 50'000; ++i) {
    Json p = Json::object();
    p["x"] = std::sin(i * 0.001) * 0.0123456789;
    p["y"] = std::cos(i * 0.001) * 0.0987654321;
    p["field"] = i % 3;
    points.push_back(std::move(p));
  }
  result["points"] = std::move(points);
  result["rms"] = 0.0123;
  std::size_t bytes = 0;
  for (auto _ : state) {
    const kestrum::Reply reply = kestrum::resolve(result);
    bytes += reply.text.size();
    benchmark::DoNotOptimize(reply);
  }
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
}
BENCHMARK(BM_WriteResult)->Unit(benchmark::kMillisecond);

// ---- share of JSON writing in a command's server time ----------------------
// Server time: the request body read into arguments, then the command run
// (binding, body, answer written). The writing alone is timed on the same
// answer computed beforehand; both medians are taken over the iterations.

using bench::cooke_request_surfaces;

template <class Write>
void json_share(benchmark::State& state, const char* name, const Json& args, Write write_answer) {
  const std::string body = args.dump();
  const kestrum::Command& command = *kestrum::find_command(name);
  kestrum::NullEventSink sink;
  kestrum::RunControl control;
  kestrum::CommandContext context{sink, control};
  std::vector<double> server, reading, writing;
  std::size_t bytes = 0;
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    const auto parsed = kestrum::read_arguments(command, body);
    reading.push_back(bench::elapsed_ms(start));
    const kestrum::Reply reply = kestrum::run_command(command, *parsed, context);
    server.push_back(bench::elapsed_ms(start));
    if (!reply.ok) state.SkipWithError(reply.text.c_str());
    bytes = reply.text.size();
    start = std::chrono::steady_clock::now();
    const kestrum::Reply written = write_answer();
    writing.push_back(bench::elapsed_ms(start));
    // The writing timed must be the very answer the server sent.
    if (written.text != reply.text) state.SkipWithError("the answer written differs from the reply");
  }
  // The writing on one core, to tell the writer's own cost from its spread.
  std::vector<double> one_core;
  {
    const tbb::global_control one(tbb::global_control::max_allowed_parallelism, 1);
    for (std::size_t i = 0; i < std::min<std::size_t>(writing.size(), 50); ++i) {
      const auto start = std::chrono::steady_clock::now();
      benchmark::DoNotOptimize(write_answer());
      one_core.push_back(bench::elapsed_ms(start));
    }
  }
  const double server_ms = bench::median(server), write_ms = bench::median(writing);
  state.counters["server_ms"] = server_ms;
  state.counters["read_ms"] = bench::median(reading);
  state.counters["write_ms"] = write_ms;
  state.counters["write_one_core_ms"] = bench::median(one_core);
  state.counters["answer_bytes"] = static_cast<double>(bytes);
  state.counters["json_pct"] = server_ms > 0.0 ? 100.0 * write_ms / server_ms : 0.0;
}

// wavefront_map as the page asks it (grid 128) at 14 degrees.
void BM_JsonShareWavefrontMap(benchmark::State& state) {
  Json args = Json::object();
  args["surfaces"] = cooke_request_surfaces();
  args["fieldAngle"] = 14.0;
  args["wavelength"] = 0.5876;
  args["gridSize"] = 128;
  args["fNumber"] = 5.0;
  const auto answer = kestrum::wavefront_map(fixtures::cooke_triplet(), 14.0, 0.5876, 128, 5.0);
  json_share(state, "wavefront_map", args,
             [&] { return kestrum::resolve(kestrum::to_json(answer)); });
}
BENCHMARK(BM_JsonShareWavefrontMap)->Unit(benchmark::kMillisecond)->UseRealTime();

// spot_diagram as the page asks it (hexapolar, 6 rings, three fields, three
// wavelengths).
void BM_JsonShareSpotDiagram(benchmark::State& state) {
  const std::vector<double> fields{0.0, 14.0, 20.0}, wavelengths{0.4861, 0.5876, 0.6563};
  Json args = Json::object();
  args["surfaces"] = cooke_request_surfaces();
  args["fields"] = fields;
  args["wavelengths"] = wavelengths;
  args["nRays"] = 6;
  args["sampling"] = "hexapolar";
  args["fieldType"] = nullptr;
  args["objectDist"] = nullptr;
  args["objectNa"] = nullptr;
  const auto answer = kestrum::spot_diagram(fixtures::cooke_triplet(), fields, wavelengths, 6, {},
                                            std::string("hexapolar"));
  json_share(state, "spot_diagram", args,
             [&] { return kestrum::resolve(kestrum::to_json(answer)); });
}
BENCHMARK(BM_JsonShareSpotDiagram)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
