#include "analysis/spot_rays.hpp"
#include "lumic/bundle.hpp"
#include "lumic/test_lens.hpp"
#include "lumic/trace.hpp"
#include "router/analysis_json.hpp"
#include "router/args.hpp"
#include "router/command_areas.hpp"
#include "router/design_args.hpp"
#include "router/work_budget.hpp"

namespace kestrum {
namespace {

// Paraxial traces and system builds resolve every glass name once each.
constexpr double kParaxialAnalysisLookups = 5.0;  // the traces, the indices, the check, a finite object's two
constexpr double kSeidelLookups = 4.0;            // three spectra, a finite object's model
// A finite object's image-space cone: a few rays traced a few times.
constexpr double kConeTraces = 4.0;
constexpr double kDistortionLookups = 3.0;        // the system, the focal length, the paraxial chief ray

void add(std::vector<Command>& table, std::string name, CommandHandler handler, WorkEstimator estimate,
         std::string_view fewer) {
  table.push_back({.name = std::move(name),
                   .handler = std::move(handler),
                   .estimate = std::move(estimate),
                   .fewer = fewer});
}

// Rays of a pupil pattern with `count` requested.
double pattern_rays(std::string_view pattern, std::uint64_t count) {
  return static_cast<double>(lumic::pupil_points(pattern, count).x.size());
}

// Fields times wavelengths: the bundles of a ray-set analysis.
double pairs(const UnboundArgs& in) { return in.length("fields") * in.length("wavelengths"); }

// The built-in lens's rays, each answering its point and flag on every surface.
WorkEstimate test_lens_work(std::uint64_t count) {
  static const lumic::TracedSystem lens = lumic::test_lens();
  double ray = 0.0;
  for (const auto& shape : lens.shapes) ray += lumic::crossing_work(*shape);
  const double numbers = 4.0 * static_cast<double>(lens.size());
  return {pattern_rays("polar", count) * (ray + numbers * kAnswerNumberWork) +
          lumic::kTraceSetupWork * static_cast<double>(lens.size())};
}

// The work of each command, from its body's own counts.

WorkEstimate paraxial_work(const UnboundArgs& in) {
  return {kParaxialAnalysisLookups * in.glass_work() + kConeTraces * bundle_work(in, 4.0)};
}

// The answer holds every ray's point on every surface.
WorkEstimate prescription_work(const UnboundArgs& in) {
  const double rays = static_cast<double>(prescription_ray_count(in.whole("nRays")));
  return {in.length("fields") * bundle_work(in, rays, 3.0 * in.surface_count()) + 2.0 * in.glass_work()};
}

WorkEstimate with_field_work(const UnboundArgs& in) {
  return test_lens_work(std::min(in.whole("nRays"), kMaxTestLensRays));
}

// Each ray answers its point.
WorkEstimate spot_work(const UnboundArgs& in) {
  const std::string sampling = in.text("sampling");
  const SpotSampling pupil = spot_sampling(sampling.empty() ? "hexapolar" : sampling, in.whole("nRays"));
  return {pairs(in) * bundle_work(in, pattern_rays(pupil.pattern, pupil.count), 2.0) + in.glass_work()};
}

// Two rays aim the fans, whose rays each answer a pupil position, an error
// and a flag.
WorkEstimate fan_work(const UnboundArgs& in) {
  const double rays = static_cast<double>(ray_fan_size(in.whole("nRays")));
  return {pairs(in) * (2.0 * bundle_work(in, rays, 3.0) + bundle_work(in, 2.0)) + in.glass_work()};
}

WorkEstimate seidel_work(const UnboundArgs& in) { return {kSeidelLookups * in.glass_work() + in.surface_count()}; }

// A paraxial trace per wavelength of the curve and of the d, F and C lines;
// two bundles per field.
WorkEstimate colour_work(const UnboundArgs& in) {
  const double rays = pattern_rays("polar", colour_ray_count(in.whole("nRays")));
  return {(kFocalShiftPoints + 4.0) * in.glass_work() + 2.0 * in.length("fields") * bundle_work(in, rays)};
}

// Each secant step traces the chief rays still aiming, together.
WorkEstimate distortion_work(const UnboundArgs& in) {
  const double points = static_cast<double>(distortion_point_count(in.whole("nPoints")));
  return {(kAimSteps + 2.0) * bundle_work(in, points) + kDistortionLookups * in.glass_work()};
}

// The axis and every field sample.
WorkEstimate vignetting_work(const UnboundArgs& in) {
  const double rays = pattern_rays("polar", vignetting_ray_count(in.whole("nRays")));
  const auto samples = static_cast<double>(vignetting_sample_count(in.whole("nFieldSamples")));
  return {(samples + 1.0) * bundle_work(in, rays) + in.glass_work()};
}

// A search that finds its minimum in the range asked for; one that widens
// (its best on the range's edge) is counted as it runs and ended at the limit.
WorkEstimate focus_work(const UnboundArgs& in) {
  const auto rays = static_cast<double>(lumic::gaussian_rings(focus_ring_count(in.whole("nRings"))).x.size());
  return {kMostFocusEvaluations * pairs(in) * bundle_work(in, rays) + in.glass_work()};
}

}  // namespace

void add_analysis_commands(std::vector<Command>& table) {
  add(table, "paraxial_analysis", [](const RequestArgs& json, CommandContext& context) {
    const ArgReader args(json, "paraxial_analysis");
    auto surfaces = args.surfaces();
    const double wavelength = args.number("wavelength");
    const FieldMode mode = bind_field_mode(args);
    return resolve(to_json(paraxial_analysis(surfaces, wavelength, mode, &context.run)));
  }, paraxial_work, "surfaces");

  add(table, "trace_prescription", [](const RequestArgs& json, CommandContext& context) {
    const ArgReader args(json, "trace_prescription");
    const RaySetArgs set = bind_ray_set(args);
    const double wavelength = args.number("wavelength");
    const auto n_rays = args.unsigned_int("nRays");
    return resolve(to_json(trace_prescription(set.surfaces, set.fields, wavelength, n_rays,
                                              set.mode, &context.run)));
  }, prescription_work, "fields, rays or surfaces");

  add(table, "trace_test",
      [](const RequestArgs&, CommandContext& context) { return resolve(to_json(trace_test(&context.run))); },
      [](const UnboundArgs&) { return test_lens_work(kTestRays); }, "rays");

  add(table, "trace_with_field", [](const RequestArgs& json, CommandContext& context) {
    const ArgReader args(json, "trace_with_field");
    const double field_angle = args.number("fieldAngle");
    const auto n_rays = args.unsigned_int("nRays");
    return resolve(to_json(trace_with_field(field_angle, n_rays, &context.run)));
  }, with_field_work, "rays");

  add(table, "spot_diagram", [](const RequestArgs& json, CommandContext& context) {
    const ArgReader args(json, "spot_diagram");
    const RaySetArgs set = bind_ray_set(args);
    auto wavelengths = args.numbers("wavelengths");
    const auto n_rays = args.unsigned_int("nRays");
    auto sampling = args.optional_text("sampling");
    return resolve(to_json(spot_diagram(set.surfaces, set.fields, wavelengths, n_rays,
                                        set.mode, sampling, &context.run)));
  }, spot_work, "fields, wavelengths, rays or surfaces");

  add(table, "ray_fan", [](const RequestArgs& json, CommandContext& context) {
    const ArgReader args(json, "ray_fan");
    const RaySetArgs set = bind_ray_set(args);
    auto wavelengths = args.numbers("wavelengths");
    const auto n_rays = args.unsigned_int("nRays");
    return resolve(to_json(ray_fan(set.surfaces, set.fields, wavelengths, n_rays, set.mode, &context.run)));
  }, fan_work, "fields, wavelengths, rays or surfaces");

  add(table, "seidel_aberrations", [](const RequestArgs& json, CommandContext& context) {
    const ArgReader args(json, "seidel_aberrations");
    auto surfaces = args.surfaces();
    const double field = args.number("fieldAngle");  // an object height with object heights
    const double wavelength = args.number("wavelength");
    const FieldMode mode = bind_field_mode(args);
    return resolve(to_json(seidel_aberrations(surfaces, field, wavelength, mode, &context.run)));
  }, seidel_work, "surfaces");

  add(table, "chromatic_aberration", [](const RequestArgs& json, CommandContext& context) {
    const ArgReader args(json, "chromatic_aberration");
    auto surfaces = args.surfaces();
    auto fields = args.numbers("fields");
    const auto n_rays = args.unsigned_int("nRays");
    const FieldMode mode = bind_field_mode(args);
    return resolve(to_json(chromatic_aberration(surfaces, fields, n_rays, mode, &context.run)));
  }, colour_work, "fields, rays or surfaces");

  add(table, "distortion_curve", [](const RequestArgs& json, CommandContext& context) {
    const ArgReader args(json, "distortion_curve");
    auto surfaces = args.surfaces();
    const double max_field = args.number("maxField");
    const double wavelength = args.number("wavelength");
    const auto n_points = args.unsigned_int("nPoints");
    const FieldMode mode = bind_field_mode(args);
    return resolve(to_json(distortion_curve(surfaces, max_field, wavelength, n_points, mode, &context.run)));
  }, distortion_work, "points or surfaces");

  add(table, "vignetting_map", [](const RequestArgs& json, CommandContext& context) {
    const ArgReader args(json, "vignetting_map");
    auto surfaces = args.surfaces();
    const double max_field = args.number("maxField");
    const double wavelength = args.number("wavelength");
    const auto n_rays = args.unsigned_int("nRays");
    const auto n_field_samples = args.unsigned_int("nFieldSamples");
    const FieldMode mode = bind_field_mode(args);
    return resolve(to_json(
        vignetting_map(surfaces, max_field, wavelength, n_rays, n_field_samples, mode, &context.run)));
  }, vignetting_work, "rays, field samples or surfaces");

  add(table, "find_best_focus_rms", [](const RequestArgs& json, CommandContext& context) {
    const ArgReader args(json, "find_best_focus_rms");
    const RaySetArgs set = bind_ray_set(args);
    auto wavelengths = args.numbers("wavelengths");
    const double defocus_range = args.number("defocusRange");
    const auto center_thick = args.optional_number("centerThick");
    const auto n_rings = args.unsigned_int("nRings");
    return resolve(to_json(find_best_focus_rms(set.surfaces, set.fields, wavelengths,
                                               defocus_range, center_thick, n_rings, set.mode,
                                               &context.run)));
  }, focus_work, "fields, wavelengths, rings or surfaces");
}

}  // namespace kestrum
