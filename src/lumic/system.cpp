/*
 * Turns the page's surface records into a system ready for tracing and supplies the refractive
 * indices of its media. build_system walks the records in order, choosing a shape with make_shape,
 * resolving the glass unless the surface is a mirror, and summing thicknesses into vertex
 * positions. The index functions then read the resolved glass, either one wavelength for the whole
 * system or many wavelengths for one surface.
 */
#include "lumic/system.hpp"

#include <cmath>
#include <limits>

#include "lumic/catalog.hpp"

namespace lumic {

// Shapes and surfaces are parallel lists matched by index, so both must grow together; appending
// to just one would pair later shapes with the wrong glass and thickness.
void TracedSystem::add(std::shared_ptr<const Shape> shape, SystemSurface surface) {
  shapes.push_back(std::move(shape));
  surfaces.push_back(surface);
}

TracedSystem default_system() {
  TracedSystem system;
  system.wavelengths = {{0.4861, 1.0}, {0.5876, 1.0}, {0.6563, 1.0}};
  system.fields = {0.0};
  return system;
}

std::uint32_t odd_power(double power) noexcept {
  // NaN fails both range tests below and would reach the cast, which is undefined for it.
  // Otherwise 2.5 becomes 3, and 0.4 or -1 becomes 0, a constant term.
  if (std::isnan(power)) return 0;
  const double rounded = std::round(power);  // halves away from zero
  if (rounded <= 0.0) return 0;
  if (rounded >= 4294967295.0) return 4294967295u;
  return static_cast<std::uint32_t>(rounded);
}

// Folds ASCII letters only, independent of locale. The whole name must match, so surrounding
// spaces make it no mirror.
bool is_mirror_name(std::string_view glass) noexcept {
  constexpr std::string_view kMirror = "mirror";
  if (glass.size() != kMirror.size()) return false;
  for (std::size_t i = 0; i < glass.size(); ++i) {
    char c = glass[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != kMirror[i]) return false;
  }
  return true;
}

std::shared_ptr<const Shape> make_shape(const JsSurface& s) {
  const double inf = std::numeric_limits<double>::infinity();
  const double radius = s.radius.value_or(inf);
  if (s.type == "Conic") return std::make_shared<ConicShape>(radius, s.k, s.asphereCoeffs);
  if (s.type == "OddAsphere") {
    std::vector<OddTerm> terms;
    terms.reserve(s.oddCoeffs.size());
    for (const auto& [power, coefficient] : s.oddCoeffs)
      terms.push_back({odd_power(power), coefficient});
    return std::make_shared<OddAsphereShape>(radius, s.k, std::move(terms));
  }
  if (s.type == "Axicon") return std::make_shared<AxiconShape>(s.coneAngle);
  if (s.type == "Cylindrical")
    return std::make_shared<CylindricalShape>(s.radiusX.value_or(inf), s.radiusY.value_or(inf),
                                              s.kX, s.kY);
  // "Standard" and every other name; a radius beyond 1e10 mm is a plane.
  const double r = (std::isfinite(radius) && std::fabs(radius) <= 1e10) ? radius : inf;
  // An infinite radius becomes curvature 0, hence a plane. Radius 0 passes the test above
  // unchanged, but curvature_of flattens it as well.
  return std::make_shared<StandardShape>(r);
}

double crossing_work(const Shape& shape) {
  if (shape.conic_profile()) return 1.0;
  // Newton from the vertex plane settles in about three passes of five sags;
  // then one sag for the residual, two for the normal.
  constexpr double kUsualNewtonPasses = 3.0;
  // The unit is one closed-form conic crossing. A shape with sag_work 1 comes to 1 + 18 = 19.
  return 1.0 + (5.0 * kUsualNewtonPasses + 1.0 + 2.0) * shape.sag_work();
}

BuiltSystem build_system(std::span<const JsSurface> surfaces, kestrum::RunControl* run) {
  BuiltSystem built{default_system(), {}};
  built.system.run = run;
  built.system.shapes.reserve(surfaces.size());
  built.system.surfaces.reserve(surfaces.size());
  built.surface_z.reserve(surfaces.size());
  double z = 0.0;
  for (const JsSurface& s : surfaces) {
    // Stored before this surface's thickness is added, so thicknesses 5, 3, 2 give positions 0, 5,
    // 8. The last thickness moves no vertex.
    built.surface_z.push_back(z);
    SystemSurface surface;
    surface.is_mirror = is_mirror_name(s.glass);
    if (!surface.is_mirror) surface.glass = resolve_glass(s.glass, run);
    surface.thick = s.thick;
    surface.sd = s.sd;
    surface.is_stop = s.isSto;
    built.system.add(make_shape(s), surface);
    z += s.thick;
  }
  return built;
}

// Entry 0 is the medium before the first surface and entry i + 1 the one behind surface i, so the
// result is one longer than the surface list.
std::vector<double> medium_indices(const TracedSystem& system, double wavelength) {
  std::vector<double> out;
  out.reserve(system.size() + 1);
  out.push_back(system.object_medium ? sellmeier_index(*system.object_medium, wavelength) : 1.0);
  for (const SystemSurface& s : system.surfaces)
    out.push_back(s.glass ? sellmeier_index(*s.glass, wavelength) : 1.0);
  return out;
}

SurfaceColumns surface_columns(std::span<const SystemSurface> surfaces) {
  SurfaceColumns cols;
  const std::size_t n = surfaces.size();
  // The flag, not the coefficients, says whether a glass is present; sellmeier_many tests it
  // before reading the other columns.
  cols.has_glass.assign(n, 0);
  cols.b1.assign(n, 0.0);
  cols.b2.assign(n, 0.0);
  cols.b3.assign(n, 0.0);
  cols.c1.assign(n, 1.0);
  cols.c2.assign(n, 1.0);
  cols.c3.assign(n, 1.0);
  for (std::size_t i = 0; i < n; ++i) {
    if (!surfaces[i].glass) continue;
    const SellmeierCoeffs& g = *surfaces[i].glass;
    cols.has_glass[i] = 1;
    cols.b1[i] = g.b1;
    cols.b2[i] = g.b2;
    cols.b3[i] = g.b3;
    cols.c1[i] = g.c1;
    cols.c2[i] = g.c2;
    cols.c3[i] = g.c3;
  }
  return cols;
}

void sellmeier_many(const SurfaceColumns& columns, std::size_t i,
                    std::span<const double> wavelengths, std::span<double> out) {
  if (!columns.has_glass[i]) {
    // Without glass all of out is filled, whereas the glass path writes only as far as the shorter
    // span.
    for (double& n : out) n = 1.0;
    return;
  }
  const SellmeierCoeffs g = columns.coeffs(i);
  const std::size_t n = std::min(wavelengths.size(), out.size());
  // Bundles usually carry one wavelength: evaluate once per run of equal values.
  double last_wavelength = std::numeric_limits<double>::quiet_NaN();
  double last_index = 1.0;
  for (std::size_t j = 0; j < n; ++j) {
    const double w = wavelengths[j];
    // NaN differs from everything, so the first element always evaluates. Wavelengths 0.5, 0.5,
    // 0.6 cost two evaluations; alternating values cost one each.
    if (w != last_wavelength) {
      last_wavelength = w;
      last_index = sellmeier_index(g, w);
    }
    out[j] = last_index;
  }
}

}  // namespace lumic
