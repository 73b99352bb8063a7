// The router's own costs: binding arguments from JSON and writing results.
#include <benchmark/benchmark.h>

#include <cmath>
#include <string>

#include "router/args.hpp"
#include "router/command.hpp"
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

// Target: >= 50,000 bindings per second per core (from the request text).
void BM_BindParaxialAnalysis(benchmark::State& state) {
  Json args = Json::object();
  args["surfaces"] = twelve_surfaces();
  args["wavelength"] = 0.5876;
  const std::string body = args.dump();
  for (auto _ : state) {
    const auto parsed = kestrum::parse_arguments_for("paraxial_analysis", body);
    const kestrum::ArgReader reader(*parsed, "paraxial_analysis");
    auto surfaces = reader.records("surfaces", kestrum::read_js_surface);
    const double wavelength = reader.number("wavelength");
    benchmark::DoNotOptimize(surfaces);
    benchmark::DoNotOptimize(wavelength);
  }
  state.counters["bindings/s"] = benchmark::Counter(static_cast<double>(state.iterations()),
                                                    benchmark::Counter::kIsRate);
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
    const auto parsed = kestrum::parse_arguments_for("write_bytes", body);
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

}  // namespace

BENCHMARK_MAIN();
