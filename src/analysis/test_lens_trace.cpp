/*
 * Sends a polar ray bundle through the built-in test lens and returns the points on each traced
 * surface with a one-line summary. Both public functions go through run_test_lens, which launches,
 * times and copies, and then only add their own message. The intermediate TestLensRun carries the
 * figures the message needs but the public result has no field for.
 */
#include "analysis/test_lens_trace.hpp"

#include <algorithm>

#include "analysis/image_rays.hpp"
#include "analysis/timing_text.hpp"
#include "lumic/trace.hpp"

namespace kestrum {
namespace {

constexpr double kTestPupilRadius = 5.0;    // mm
constexpr double kTestWavelength = 0.5876;  // um
constexpr const char* kEmDash = "\u2014";
constexpr const char* kDegree = "\u00b0";

struct TestLensRun {
  TraceTestResult result;
  std::size_t n_lens_surfaces = 0;
  std::uint64_t n_valid = 0;
  double elapsed_ms = 0.0;
};

TestLensRun run_test_lens(std::uint64_t count, double field_angle, RunControl* control) {
  lumic::TracedSystem lens = lumic::test_lens();
  // The bundle and trace calls get no control argument of their own, so the lens has to carry it
  // before either is called.
  lens.run = control;
  const lumic::RayBundle bundle =
      lumic::make_bundle(lens, "polar", count, kTestPupilRadius, kTestWavelength, field_angle);

  TestLensRun run;
  run.n_lens_surfaces = lens.size();
  // Taken from the bundle rather than from `count`, so the valid/total ratio in the message refers
  // to the rays really launched.
  run.result.n_rays = bundle.size();

  // Started after the bundle is built and read before the results are counted and copied, so the
  // reported time covers the trace alone.
  const Stopwatch stopwatch;
  const std::vector<lumic::SurfaceTrace> records = lumic::trace_bundle(lens, bundle);
  run.elapsed_ms = stopwatch.elapsed_ms();

  run.n_valid = count_valid_at_image(records);
  // The answer holds every ray's point and flag on every surface.
  charge(control, kAnswerNumberWork * 4.0 * static_cast<double>(bundle.size() * records.size()));
  run.result.surfaces.reserve(records.size());
  // Rays that failed are copied too. Index i therefore means the same ray in x, y, z and valid,
  // and a reader must check valid[i] before using a point.
  for (const auto& record : records) {
    SurfaceRays rays;
    rays.x.assign(record.x.begin(), record.x.end());
    rays.y.assign(record.y.begin(), record.y.end());
    rays.z.assign(record.z.begin(), record.z.end());
    rays.valid.assign(record.valid.begin(), record.valid.end());
    run.result.surfaces.push_back(std::move(rays));
  }
  // Counts the trace records, while the message quotes lens.size(); the two are kept as separate
  // figures.
  run.result.n_surfaces = run.result.surfaces.size();
  return run;
}

}  // namespace

TraceTestResult trace_test(RunControl* control) {
  TestLensRun run = run_test_lens(kTestRays, 0.0, control);
  run.result.message = "Traced " + std::to_string(run.result.n_rays) + " rays through " +
                       std::to_string(run.n_lens_surfaces) + " surfaces in " +
                       fixed_decimals(run.elapsed_ms, 2) + "ms " + kEmDash + " " +
                       std::to_string(run.n_valid) + "/" + std::to_string(run.result.n_rays) +
                       " valid";
  // A member of a local is not moved implicitly on return, so without std::move all surface
  // vectors would be copied.
  return std::move(run.result);
}

TraceTestResult trace_with_field(double field_angle, std::uint64_t n_rays, RunControl* control) {
  // Only the upper end is bounded: a request of 50000 becomes 20000, while small counts pass
  // through unchanged.
  TestLensRun run = run_test_lens(std::min(n_rays, kMaxTestLensRays), field_angle, control);
  run.result.message =
      "Field " + fixed_decimals(field_angle, 1) + kDegree + ": " +
      std::to_string(run.result.n_rays) + " rays, " + std::to_string(run.n_lens_surfaces) +
      " surfaces, " + fixed_decimals(run.elapsed_ms, 2) + "ms " + kEmDash + " " +
      std::to_string(run.n_valid) + "/" + std::to_string(run.result.n_rays) + " valid";
  return std::move(run.result);
}

}  // namespace kestrum
