#include "router/analysis_json.hpp"
#include "router/args.hpp"
#include "router/command_areas.hpp"
#include "router/design_args.hpp"

namespace kestrum {
namespace {

void add(std::vector<Command>& table, std::string name, CommandHandler handler) {
  table.push_back(Command{std::move(name), Runs::main_thread, std::move(handler)});
}

}  // namespace

void add_analysis_commands(std::vector<Command>& table) {
  add(table, "paraxial_analysis", [](const RequestArgs& json, CommandContext&) {
    const ArgReader args(json, "paraxial_analysis");
    auto surfaces = args.surfaces();
    const double wavelength = args.number("wavelength");
    const FieldMode mode = bind_field_mode(args);
    return resolve(to_json(paraxial_analysis(surfaces, wavelength, mode)));
  });

  add(table, "trace_prescription", [](const RequestArgs& json, CommandContext&) {
    const ArgReader args(json, "trace_prescription");
    const RaySetArgs set = bind_ray_set(args);
    const double wavelength = args.number("wavelength");
    const auto n_rays = args.unsigned_int("nRays");
    return resolve(to_json(trace_prescription(set.surfaces, set.fields, wavelength, n_rays,
                                              set.field_type, set.object_dist, set.object_na)));
  });

  add(table, "trace_test",
      [](const RequestArgs&, CommandContext&) { return resolve(to_json(trace_test())); });

  add(table, "trace_with_field", [](const RequestArgs& json, CommandContext&) {
    const ArgReader args(json, "trace_with_field");
    const double field_angle = args.number("fieldAngle");
    const auto n_rays = args.unsigned_int("nRays");
    return resolve(to_json(trace_with_field(field_angle, n_rays)));
  });

  add(table, "spot_diagram", [](const RequestArgs& json, CommandContext&) {
    const ArgReader args(json, "spot_diagram");
    const RaySetArgs set = bind_ray_set(args);
    auto wavelengths = args.numbers("wavelengths");
    const auto n_rays = args.unsigned_int("nRays");
    auto sampling = args.optional_text("sampling");
    return resolve(to_json(spot_diagram(set.surfaces, set.fields, wavelengths, n_rays,
                                        set.field_type, set.object_dist, set.object_na,
                                        sampling)));
  });

  add(table, "ray_fan", [](const RequestArgs& json, CommandContext&) {
    const ArgReader args(json, "ray_fan");
    const RaySetArgs set = bind_ray_set(args);
    auto wavelengths = args.numbers("wavelengths");
    const auto n_rays = args.unsigned_int("nRays");
    return resolve(to_json(ray_fan(set.surfaces, set.fields, wavelengths, n_rays, set.field_type,
                                   set.object_dist, set.object_na)));
  });

  add(table, "seidel_aberrations", [](const RequestArgs& json, CommandContext&) {
    const ArgReader args(json, "seidel_aberrations");
    auto surfaces = args.surfaces();
    const double field = args.number("fieldAngle");  // an object height with object heights
    const double wavelength = args.number("wavelength");
    const FieldMode mode = bind_field_mode(args);
    return resolve(to_json(seidel_aberrations(surfaces, field, wavelength, mode)));
  });

  add(table, "chromatic_aberration", [](const RequestArgs& json, CommandContext&) {
    const ArgReader args(json, "chromatic_aberration");
    auto surfaces = args.surfaces();
    auto fields = args.numbers("fields");
    const auto n_rays = args.unsigned_int("nRays");
    const FieldMode mode = bind_field_mode(args);
    return resolve(to_json(chromatic_aberration(surfaces, fields, n_rays, mode)));
  });

  add(table, "distortion_curve", [](const RequestArgs& json, CommandContext&) {
    const ArgReader args(json, "distortion_curve");
    auto surfaces = args.surfaces();
    const double max_field = args.number("maxField");
    const double wavelength = args.number("wavelength");
    const auto n_points = args.unsigned_int("nPoints");
    const FieldMode mode = bind_field_mode(args);
    return resolve(to_json(distortion_curve(surfaces, max_field, wavelength, n_points, mode)));
  });

  add(table, "vignetting_map", [](const RequestArgs& json, CommandContext&) {
    const ArgReader args(json, "vignetting_map");
    auto surfaces = args.surfaces();
    const double max_field = args.number("maxField");
    const double wavelength = args.number("wavelength");
    const auto n_rays = args.unsigned_int("nRays");
    const auto n_field_samples = args.unsigned_int("nFieldSamples");
    const FieldMode mode = bind_field_mode(args);
    return resolve(to_json(
        vignetting_map(surfaces, max_field, wavelength, n_rays, n_field_samples, mode)));
  });

  add(table, "find_best_focus_rms", [](const RequestArgs& json, CommandContext&) {
    const ArgReader args(json, "find_best_focus_rms");
    const RaySetArgs set = bind_ray_set(args);
    auto wavelengths = args.numbers("wavelengths");
    const double defocus_range = args.number("defocusRange");
    const auto center_thick = args.optional_number("centerThick");
    const auto n_rings = args.unsigned_int("nRings");
    return resolve(to_json(find_best_focus_rms(set.surfaces, set.fields, wavelengths,
                                               defocus_range, center_thick, n_rings,
                                               set.field_type, set.object_dist, set.object_na)));
  });
}

}  // namespace kestrum
