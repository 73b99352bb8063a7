#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <map>
#include <string>
#include <vector>

#include <tbb/task_arena.h>

#include "against_target.hpp"
#include "lumic/trace.hpp"
#include "run/process_memory.hpp"
#include "support/plain_tracer.hpp"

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

rusage process_usage() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage;
}

// Minor page faults of the whole process so far: fresh memory touched.
double minor_faults() { return static_cast<double>(process_usage().ru_minflt); }

// Processor time of every thread so far, in ms.
double process_cpu_ms() {
  const rusage usage = process_usage();
  const auto ms = [](const timeval& t) { return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_usec) * 1e-3; };
  return ms(usage.ru_utime) + ms(usage.ru_stime);
}

// Throughput in ray-surface intersections per second (refraction and records
// included): items = rays × 7 surfaces. Every batch traces into the same
// buffers, as a caller tracing batch after batch does; `fresh` gives each
// batch records of its own instead, as a one-off trace does. The processor
// time of all threads per batch shows what running in parallel costs, which
// a loaded machine's wall clock hides. `metered`: counted to a run's control,
// as every command's trace is.
void run(benchmark::State& state, const lumic::RayBundle& bundle, lumic::TraceOptions options,
         bool fresh = false, bool metered = false) {
  kestrum::RunControl meter;
  lumic::TracedSystem system = cooke_triplet();
  if (metered) system.run = &meter;
  lumic::TraceBuffers buffers;
  // One untimed trace first: the first touch of the buffers' memory is paid
  // once per caller, not per batch.
  benchmark::DoNotOptimize(lumic::trace_bundle(system, bundle, options, buffers).data());
  const double faults_before = minor_faults();
  const double cpu_before = process_cpu_ms();
  for (auto _ : state) {
    if (fresh) {
      auto records = lumic::trace_bundle(system, bundle, options);
      benchmark::DoNotOptimize(records.data());
    } else {
      benchmark::DoNotOptimize(lumic::trace_bundle(system, bundle, options, buffers).data());
    }
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(bundle.size() * system.size()));
  state.counters["rays"] = static_cast<double>(bundle.size());
  state.counters["threads"] = options.parallel ? tbb::this_task_arena::max_concurrency() : 1;
  const double batches = static_cast<double>(std::max<benchmark::IterationCount>(state.iterations(), 1));
  state.counters["faults_per_batch"] = (minor_faults() - faults_before) / batches;
  state.counters["cpu_ms_per_batch"] = (process_cpu_ms() - cpu_before) / batches;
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
  run(state, polar(static_cast<std::uint64_t>(state.range(0))), kImageRecord, false, true);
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

// Each batch with records of its own, as every one-off trace has: the
// allocator keeps the memory of the last batch's records for the next, so
// no batch faults its pages in anew.
void BM_TraceOneCoreFreshRecords(benchmark::State& state) {
  run(state, polar(static_cast<std::uint64_t>(state.range(0))), kEveryRecord, true);
}
BENCHMARK(BM_TraceOneCoreFreshRecords)->Arg(2'000'000)->Unit(benchmark::kMillisecond)->UseRealTime();

// The plain tracer's lens: the Cooke triplet above at 0.55 µm.
std::vector<bench::PlainSurface> plain_lens(const lumic::TracedSystem& system) {
  const std::vector<double> indices = lumic::medium_indices(system, 0.55);
  std::vector<bench::PlainSurface> lens;
  for (std::size_t i = 0; i < system.size(); ++i) {
    const lumic::SystemSurface& s = system.surfaces[i];
    const bool clip = s.sd > 0.0 && !s.is_stop && i + 1 < system.size();
    const double r = s.sd + 0.001;  // the tracer's margin
    lens.push_back({system.shapes[i]->conic_profile()->c, s.thick, indices[i + 1], clip ? r * r : 0.0});
  }
  return lens;
}

struct PlainRecord {
  std::vector<double> x, y, z, dx, dy, dz;
  std::vector<std::uint8_t> valid;
  explicit PlainRecord(std::size_t n) : x(n), y(n), z(n), dx(n), dy(n), dz(n), valid(n) {}
  bench::PlainRays rays() { return {x.data(), y.data(), z.data(), dx.data(), dy.data(), dz.data(), valid.data()}; }
};

void plain_trace(const std::vector<bench::PlainSurface>& lens, const lumic::RayBundle& b, PlainRecord& out) {
  bench::plain_trace(lens.data(), lens.size(), 1.0,
                     {b.x.data(), b.y.data(), b.z.data(), b.dx.data(), b.dy.data(), b.dz.data(), b.valid.data()},
                     out.rays(), b.size());
}

// The yardstick: the same rays through the same lens one at a time, image
// record only. Reports the largest distance between its image points and
// the tracer's (mm) and the rays on which the two disagree about loss.
void BM_PlainTracerOneCoreImageRecord(benchmark::State& state) {
  const lumic::TracedSystem system = cooke_triplet();
  const lumic::RayBundle& bundle = polar(static_cast<std::uint64_t>(state.range(0)));
  const std::vector<bench::PlainSurface> lens = plain_lens(system);
  PlainRecord out(bundle.size());
  for (auto _ : state) {
    plain_trace(lens, bundle, out);
    benchmark::DoNotOptimize(out.x.data());
  }
  const lumic::SurfaceTrace image = lumic::trace_bundle(system, bundle, kImageRecord).back();
  double largest = 0.0;
  double disagree = 0.0;
  for (std::size_t j = 0; j < bundle.size(); ++j) {
    if (image.valid[j] != out.valid[j]) {
      ++disagree;
    } else if (image.valid[j]) {
      largest = std::max(largest, std::hypot(image.x[j] - out.x[j], image.y[j] - out.y[j]));
    }
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(bundle.size() * system.size()));
  state.counters["rays"] = static_cast<double>(bundle.size());
  state.counters["largest_difference_mm"] = largest;
  state.counters["loss_disagreements"] = disagree;
}
BENCHMARK(BM_PlainTracerOneCoreImageRecord)->Arg(2'000'000)->Unit(benchmark::kMillisecond)->UseRealTime();

// Ratios from runs taken in turn, each side's median: on a shared machine
// both sides see the same load. `a` and `b` run one batch each.
template <class A, class B>
double ratio_of_medians(benchmark::State& state, A a, B b) {
  std::vector<double> as, bs;
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    a();
    as.push_back(bench::elapsed_ms(start));
    start = std::chrono::steady_clock::now();
    b();
    bs.push_back(bench::elapsed_ms(start));
  }
  return bench::median(std::move(bs)) / bench::median(std::move(as));
}

// The tracer on one core over the plain tracer (target ≥ 2.5).
void BM_TraceOverPlainTracer(benchmark::State& state) {
  const lumic::TracedSystem system = cooke_triplet();
  const lumic::RayBundle& bundle = polar(2'000'000);
  const std::vector<bench::PlainSurface> lens = plain_lens(system);
  PlainRecord out(bundle.size());
  lumic::TraceBuffers buffers;
  lumic::trace_bundle(system, bundle, kImageRecord, buffers);
  const double speedup = ratio_of_medians(
      state, [&] { benchmark::DoNotOptimize(lumic::trace_bundle(system, bundle, kImageRecord, buffers).data()); },
      [&] {
        plain_trace(lens, bundle, out);
        benchmark::DoNotOptimize(out.x.data());
      });
  bench::report_target(state, "speedup", speedup, 2.5, false);
}
BENCHMARK(BM_TraceOverPlainTracer)->Iterations(15)->Unit(benchmark::kMillisecond)->UseRealTime();

// The tracer on all cores over one core (target ≥ 0.85 × cores).
void BM_TraceAllCoresOverOne(benchmark::State& state) {
  const lumic::TracedSystem system = cooke_triplet();
  const lumic::RayBundle& bundle = polar(2'000'000);
  lumic::TraceOptions all = kImageRecord;
  all.parallel = true;
  lumic::TraceBuffers buffers;
  lumic::trace_bundle(system, bundle, all, buffers);
  const double speedup = ratio_of_medians(
      state, [&] { benchmark::DoNotOptimize(lumic::trace_bundle(system, bundle, all, buffers).data()); },
      [&] { benchmark::DoNotOptimize(lumic::trace_bundle(system, bundle, kImageRecord, buffers).data()); });
  const double cores = tbb::this_task_arena::max_concurrency();
  bench::report_target(state, "speedup", speedup, 0.85 * cores, false);
}
BENCHMARK(BM_TraceAllCoresOverOne)->Iterations(15)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::AddCustomContext("tracer_path", lumic::trace_kernel_path());
  benchmark::AddCustomContext("cores", std::to_string(tbb::this_task_arena::max_concurrency()));
  benchmark::AddCustomContext("allocator", kestrum::allocator_name());
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
