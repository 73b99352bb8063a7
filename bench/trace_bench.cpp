#include <benchmark/benchmark.h>
#include <malloc.h>

#include <vector>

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
void run(benchmark::State& state, const lumic::RayBundle& bundle, bool parallel) {
  const lumic::TracedSystem system = cooke_triplet();
  const lumic::TraceOptions options{.apertures = true, .parallel = parallel};
  // One untimed trace first: the first touch of fresh record memory is the
  // kernel's cost, not the tracer's.
  benchmark::DoNotOptimize(lumic::trace_bundle(system, bundle, options).data());
  for (auto _ : state) {
    auto records = lumic::trace_bundle(system, bundle, options);
    benchmark::DoNotOptimize(records.data());
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(bundle.size() * system.size()));
  state.counters["rays"] = static_cast<double>(bundle.size());
}

void BM_TraceHexapolar469(benchmark::State& state) {
  run(state, lumic::make_bundle("hexapolar", 12, 5.0, 0.55, 14.0), false);
}
BENCHMARK(BM_TraceHexapolar469);

void BM_TracePolarMillion(benchmark::State& state) {
  run(state, lumic::make_bundle("polar", 2'000'000, 5.0, 0.55, 14.0), false);
}
BENCHMARK(BM_TracePolarMillion)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_TracePolarMillionParallel(benchmark::State& state) {
  run(state, lumic::make_bundle("polar", 2'000'000, 5.0, 0.55, 14.0), true);
}
BENCHMARK(BM_TracePolarMillionParallel)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

// Every iteration returns its records to the allocator; glibc would hand the
// top of the heap back to the kernel and fault it in again on the next call,
// which on a virtual machine costs more than the tracing. Keep the memory so
// the numbers measure the tracer.
int main(int argc, char** argv) {
  mallopt(M_TRIM_THRESHOLD, 1 << 30);
  mallopt(M_MMAP_THRESHOLD, 32 << 20);  // the largest glibc accepts
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
