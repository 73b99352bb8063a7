#include <benchmark/benchmark.h>
#include <malloc.h>

#include <map>
#include <string>
#include <vector>

#include <tbb/task_arena.h>

#include "lumic/trace.hpp"

namespace {

// The Cooke triplet of the sample designs, traced at 0.55 µm.
lumic::TracedSystem cooke_triplet() {
  const struct {
    double radius, thick;
    const char* glass;
    double sd;
  } rows[] = {{22.01359, 3.25896, "N-SK16", 7.5}, {-435.76044, 6.00755, "", 7.5},
              {-22.21328, 0.99997, "F2", 5.5},    {20.29192, 4.75041, "", 5.0},
              {79.6836, 2.95208, "N-SK16", 5.5},  {-18.39533, 42.20778, "", 8.0}};
  std::vector<lumic::JsSurface> list;
  for (const auto& r : rows) {
    lumic::JsSurface s;
    s.radius = r.radius;
    s.thick = r.thick;
    s.glass = r.glass;
    s.sd = r.sd;
    list.push_back(s);
  }
  list[3].isSto = true;
  lumic::JsSurface image;
  image.sd = 22.0;
  image.isImg = true;
  list.push_back(image);
  return lumic::build_system(list).system;
}

// Throughput in ray-surface intersections per second (refraction and records
// included): items = rays × 7 surfaces.
// `metered`: counted to a run's control, as every command's trace is.
void run(benchmark::State& state, const lumic::RayBundle& bundle, lumic::TraceOptions options,
         bool metered = false) {
  kestrum::RunControl meter;
  lumic::TracedSystem system = cooke_triplet();
  if (metered) system.run = &meter;
  // One untimed trace first: the first touch of fresh record memory is the
  // kernel's cost, not the tracer's.
  benchmark::DoNotOptimize(lumic::trace_bundle(system, bundle, options).data());
  for (auto _ : state) {
    auto records = lumic::trace_bundle(system, bundle, options);
    benchmark::DoNotOptimize(records.data());
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(bundle.size() * system.size()));
  state.counters["rays"] = static_cast<double>(bundle.size());
  state.counters["threads"] = options.parallel ? tbb::this_task_arena::max_concurrency() : 1;
}

const lumic::RayBundle& polar(std::uint64_t rays) {
  static std::map<std::uint64_t, lumic::RayBundle> bundles;
  auto it = bundles.find(rays);
  if (it == bundles.end()) it = bundles.emplace(rays, lumic::make_bundle("polar", rays, 5.0, 0.55, 14.0)).first;
  return it->second;
}

constexpr lumic::TraceOptions kEveryRecord{.apertures = true, .parallel = false};
constexpr lumic::TraceOptions kImageRecord{.apertures = true, .parallel = false, .image_record_only = true};

void BM_TraceHexapolar469(benchmark::State& state) {
  run(state, lumic::make_bundle("hexapolar", 12, 5.0, 0.55, 14.0), kEveryRecord);
}
BENCHMARK(BM_TraceHexapolar469);

// One core: every surface's record kept (target 80 M/s) or the image's only (120 M/s).
void BM_TraceOneCoreEveryRecord(benchmark::State& state) {
  run(state, polar(static_cast<std::uint64_t>(state.range(0))), kEveryRecord);
}
BENCHMARK(BM_TraceOneCoreEveryRecord)->Arg(200'000)->Arg(2'000'000)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_TraceOneCoreImageRecord(benchmark::State& state) {
  run(state, polar(static_cast<std::uint64_t>(state.range(0))), kImageRecord);
}
BENCHMARK(BM_TraceOneCoreImageRecord)->Arg(200'000)->Arg(2'000'000)->Unit(benchmark::kMillisecond)->UseRealTime();

// The same counted to a run: the meter's cost (target: within 2 % of the above).
void BM_TraceOneCoreImageRecordMetered(benchmark::State& state) {
  run(state, polar(static_cast<std::uint64_t>(state.range(0))), kImageRecord, true);
}
BENCHMARK(BM_TraceOneCoreImageRecordMetered)->Arg(200'000)->Unit(benchmark::kMillisecond)->UseRealTime();

// All cores at 1e6 rays: target ≥ 0.85 × cores × the one-core figure.
void BM_TraceAllCoresImageRecord(benchmark::State& state) {
  lumic::TraceOptions options = kImageRecord;
  options.parallel = true;
  run(state, polar(2'000'000), options);
}
BENCHMARK(BM_TraceAllCoresImageRecord)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_TraceAllCoresEveryRecord(benchmark::State& state) {
  lumic::TraceOptions options = kEveryRecord;
  options.parallel = true;
  run(state, polar(2'000'000), options);
}
BENCHMARK(BM_TraceAllCoresEveryRecord)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

// Every iteration returns up to 700 MB of records to the allocator, more than
// the program keeps for reuse; the kernel's cost of faulting them in again on
// the next call is not the tracer's, so this benchmark keeps all of it.
int main(int argc, char** argv) {
  mallopt(M_TRIM_THRESHOLD, 1 << 30);
  benchmark::Initialize(&argc, argv);
  benchmark::AddCustomContext("tracer_path", lumic::trace_kernel_path());
  benchmark::AddCustomContext("cores", std::to_string(tbb::this_task_arena::max_concurrency()));
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
