#include "analysis/paraxial_analysis.hpp"

#include <cmath>
#include <limits>

#include "analysis/analysis_inputs.hpp"
#include "analysis/paraxial_rays.hpp"
#include "lumic/bundle.hpp"
#include "lumic/catalog.hpp"
#include "lumic/paraxial.hpp"
#include "lumic/system.hpp"
#include "lumic/trace.hpp"
#include "lumic/working_aperture.hpp"

namespace kestrum {
namespace {

// Names that mean air on purpose: empty, "air" and mirrors (ASCII case ignored).
bool names_no_glass(std::string_view name) {
  if (name.empty() || lumic::is_mirror_name(name)) return true;
  if (name.size() != 3) return false;
  const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  return lower(name[0]) == 'a' && lower(name[1]) == 'i' && lower(name[2]) == 'r';
}

// Where the paraxial ray from the axial object point images it, and how large.
struct ObjectImage {
  double magnification = 0.0;
  double image_distance = 0.0;  // behind the last vertex, in its frame
};

ObjectImage object_image(const std::vector<lumic::JsSurface>& surfaces, const ObjectPoint& object,
                         double wavelength, RunControl* run) {
  const ParaxialModel model(surfaces, wavelength, run);
  const std::size_t l = last_before_image(surfaces);
  // Any ray from the axial object point will do (a unit slope stays defined
  // at NA 0). Lagrange: n u h = n' u' h', so h'/h = n u / (n' u').
  const ParaxialRayAt out = model.leave(model.arrive({object.distance, 1.0}, l), l);
  // Where that ray meets the axis again (in the last vertex frame, so
  // negative after an odd number of mirrors, as the gap is).
  const double image = -out.y / out.u;
  return {model.medium(0) / (model.medium(l + 1) * out.u),
          std::isfinite(image) ? image : std::numeric_limits<double>::infinity()};
}

// The first-order figures of an object at a finite distance: magnification,
// and the image-space NA and working F-number of its cone.
void add_finite_object(ParaxialResult& result, const std::vector<lumic::JsSurface>& surfaces,
                       const ObjectPoint& object, double wavelength, RunControl* run) {
  const auto [magnification, image_distance] = object_image(surfaces, object, wavelength, run);
  result.magnification = magnification;
  result.image_distance = image_distance;
  const lumic::BuiltSystem built = lumic::build_system(surfaces, run);
  double na = lumic::image_space_na(built.system, object.distance, object.na, wavelength);
  if (!std::isfinite(na)) na = std::abs(lumic::clamp_object_na(object.na) / magnification);
  if (std::isfinite(na) && na > 0.0) {
    result.na = na;
    result.fno = 1.0 / (2.0 * na);
  }
}

}  // namespace

double paraxial_magnification(const std::vector<lumic::JsSurface>& surfaces, double wavelength,
                              const FieldMode& mode, RunControl* run) {
  if (!mode.object_height || surfaces.empty()) return 0.0;
  return object_image(surfaces, mode.object, wavelength, run).magnification;
}

ParaxialResult paraxial_analysis(const std::vector<lumic::JsSurface>& surfaces, double wavelength,
                                 const FieldMode& mode, RunControl* run) {
  constexpr double inf = std::numeric_limits<double>::infinity();
  ParaxialResult result;

  // Total track: every gap before the image, counted by its length whatever
  // the direction of travel; infinite (object-like) gaps are left out.
  for (const auto& surface : surfaces) {
    if (surface.isImg) continue;
    const double gap = std::abs(surface.thick);
    if (std::isfinite(gap)) result.total_length += gap;
  }

  const double radius = stop_pupil_radius(surfaces);
  const lumic::ParaxialTraceResult trace = lumic::paraxial_trace(surfaces, wavelength, run);
  result.efl = trace.efl;
  result.bfl = trace.bfl;
  result.image_distance = trace.bfl;

  result.fno = std::isfinite(trace.efl) ? std::abs(trace.efl) / (radius + radius) : inf;
  if (!(radius > 0.0)) result.fno = inf;
  result.na = (std::isfinite(result.fno) && result.fno > 0.0) ? 1.0 / (2.0 * result.fno) : 0.0;

  result.entrance_pupil_radius = radius;
  result.entrance_pupil_diam = radius + radius;

  if (!surfaces.empty()) {
    const double image_index =
        std::abs(lumic::surface_indices(surfaces, wavelength, run)[last_before_image(surfaces)]);
    if (image_index != 1.0) result.image_index = image_index;
    if (mode.object_height) add_finite_object(result, surfaces, mode.object, wavelength, run);
  }

  for (std::size_t i = 0; i < surfaces.size(); ++i) {
    const std::string& glass = surfaces[i].glass;
    if (!names_no_glass(glass) && !lumic::resolve_glass(glass, run)) result.unresolved_glasses.push_back(i);
  }
  return result;
}

}  // namespace kestrum
