#include "lumic/paraxial.hpp"

#include <cmath>
#include <limits>

#include "lumic/catalog.hpp"
#include "lumic/system.hpp"

namespace lumic {
namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();

// A paraxial ray: height y and reduced angle ω = n·u, with n signed by the
// direction of travel.
struct ParaxialRay {
  double y = 0.0;
  double w = 0.0;
};

// Walks the elements, keeping the signed index of the current medium.
class ParaxialWalker {
 public:
  explicit ParaxialWalker(double object_index) : n_(object_index) {}

  // Refracts (or reflects) at element e; afterwards index() is the medium after it.
  void bend(ParaxialRay& ray, const ParaxialElement& e) {
    if (e.mirror) {
      direction_ = -direction_;
      const double n_after = direction_ * e.index;
      ray.w = n_after * (-ray.w / n_ - 2.0 * e.curvature * ray.y);
      n_ = n_after;
    } else {
      const double n_after = direction_ * e.index;
      ray.w -= ray.y * (n_after - n_) * e.curvature;
      n_ = n_after;
    }
  }
  // Moves the ray to the next vertex (thickness negative after a mirror).
  void transfer(ParaxialRay& ray, double thick) const { ray.y += (ray.w / n_) * thick; }
  double index() const { return n_; }

 private:
  double n_;
  double direction_ = 1.0;
};

double paraxial_curvature_of(const std::optional<double>& radius) {
  if (!radius || !std::isfinite(*radius) || std::fabs(*radius) <= 1e-10) return 0.0;
  return 1.0 / *radius;
}

}  // namespace

void collect_surface_indices(std::span<const JsSurface> surfaces, double wavelength,
                             std::span<double> out, kestrum::RunControl* run) {
  for (std::size_t i = 0; i < surfaces.size() && i < out.size(); ++i) {
    const std::string& glass = surfaces[i].glass;
    out[i] = 1.0;
    if (glass.empty() || is_mirror_name(glass)) continue;
    if (const auto coeffs = resolve_glass(glass, run)) out[i] = sellmeier_index(*coeffs, wavelength);
  }
}

std::vector<double> surface_indices(std::span<const JsSurface> surfaces, double wavelength,
                                    kestrum::RunControl* run) {
  std::vector<double> out(surfaces.size(), 1.0);
  collect_surface_indices(surfaces, wavelength, out, run);
  return out;
}

ParaxialTraceResult paraxial_trace(std::span<const JsSurface> surfaces, double wavelength,
                                   kestrum::RunControl* run) {
  const std::size_t n = surfaces.size();
  if (n == 0) return {kInf, kInf, 0.0};
  const std::vector<double> indices = surface_indices(surfaces, wavelength, run);

  double largest_sd = 0.0;
  for (const JsSurface& s : surfaces)
    if (s.sd > largest_sd) largest_sd = s.sd;  // NaN never compares greater
  const double y0 = std::max(0.01 * largest_sd, 1e-6);

  // Back focus is measured from the last surface before an image surface.
  const std::size_t last = n - 1;
  const std::size_t l = surfaces[last].isImg ? (n >= 2 ? n - 2 : 0) : last;

  ParaxialWalker walker(1.0);
  ParaxialRay ray{y0, 0.0};
  ParaxialRay at_l;
  for (std::size_t i = 0; i < n; ++i) {
    const ParaxialElement e{paraxial_curvature_of(surfaces[i].radius), indices[i],
                            is_mirror_name(surfaces[i].glass), surfaces[i].thick};
    const double y_here = ray.y;
    walker.bend(ray, e);
    if (i == l) at_l = {y_here, ray.w};
    if (i < last) walker.transfer(ray, e.thick);
  }
  const double n_f = walker.index();
  const double slope = ray.w / n_f;
  if (!(std::fabs(slope) >= 1e-12)) return {kInf, kInf, slope};
  // Equivalent focal length 1/P: the reduced angle ω = n′u′ leaving the last
  // surface is −y0·P, whatever the medium of the image.
  const double efl = -y0 / ray.w;
  const double bfl = -at_l.y * n_f / at_l.w;
  return {efl, bfl, slope};
}

double entrance_pupil_z(std::span<const ParaxialElement> elements, std::size_t stop,
                        double object_index) {
  if (stop == 0 || stop > elements.size()) return 0.0;
  // Two object-space rays from the first vertex: A at height 1 parallel to
  // the axis, B from the vertex at slope 1. The chief ray is the combination
  // that reaches the stop centre.
  ParaxialWalker walk_a(object_index);
  ParaxialWalker walk_b(object_index);
  ParaxialRay a{1.0, 0.0};
  ParaxialRay b{0.0, object_index};
  for (std::size_t i = 0; i < stop; ++i) {
    walk_a.bend(a, elements[i]);
    walk_b.bend(b, elements[i]);
    walk_a.transfer(a, elements[i].thick);
    walk_b.transfer(b, elements[i].thick);
  }
  if (a.y == 0.0) return 0.0;  // chief ray parallel to the axis in object space
  const double z = b.y / a.y;
  return std::isfinite(z) ? z : 0.0;
}

double entrance_pupil_z(const TracedSystem& system, double wavelength) {
  std::size_t stop = system.size();
  for (std::size_t i = 0; i < system.size(); ++i) {
    if (system.surfaces[i].is_stop) {
      stop = i;
      break;
    }
  }
  if (stop == 0 || stop >= system.size()) return 0.0;
  std::vector<ParaxialElement> elements;
  elements.reserve(stop);
  for (std::size_t i = 0; i < stop; ++i) {
    const SystemSurface& s = system.surfaces[i];
    const double index = s.glass ? sellmeier_index(*s.glass, wavelength) : 1.0;
    elements.push_back({system.shapes[i]->paraxial_curvature(), index, s.is_mirror, s.thick});
  }
  const double object_index =
      system.object_medium ? sellmeier_index(*system.object_medium, wavelength) : 1.0;
  return entrance_pupil_z(std::span<const ParaxialElement>(elements.data(), elements.size()), stop,
                          object_index);
}

double exit_pupil_z(const TracedSystem& system, double wavelength) {
  const std::size_t count = system.size();
  if (count == 0) return std::numeric_limits<double>::quiet_NaN();
  std::size_t stop = 0;
  for (std::size_t i = 0; i < count; ++i)
    if (system.surfaces[i].is_stop) {
      stop = i;
      break;
    }
  const auto element = [&](std::size_t i) {
    const SystemSurface& s = system.surfaces[i];
    const double index = s.glass ? sellmeier_index(*s.glass, wavelength) : 1.0;
    return ParaxialElement{system.shapes[i]->paraxial_curvature(), index, s.is_mirror, s.thick};
  };
  // The surfaces before the stop only set the medium (and direction) there.
  ParaxialWalker walk(system.object_medium ? sellmeier_index(*system.object_medium, wavelength)
                                           : 1.0);
  ParaxialRay ray{0.0, 1.0};
  for (std::size_t i = 0; i < stop; ++i) walk.bend(ray, element(i));
  // Unit slope from the stop's vertex, bent by the surfaces up to the last
  // vertex (the last surface itself is where the image lies).
  ray = {0.0, walk.index()};
  for (std::size_t i = stop; i + 1 < count; ++i) {
    const ParaxialElement e = element(i);
    walk.bend(ray, e);
    walk.transfer(ray, e.thick);
  }
  if (ray.w == 0.0) return std::numeric_limits<double>::quiet_NaN();
  return -ray.y * walk.index() / ray.w;
}

}  // namespace lumic
