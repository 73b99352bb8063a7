#include "analysis/paraxial_rays.hpp"

#include <cmath>

#include "lumic/paraxial.hpp"
#include "lumic/system.hpp"

namespace kestrum {

double paraxial_curvature(const lumic::JsSurface& surface) {
  if (!surface.radius) return 0.0;
  const double r = *surface.radius;
  return (std::isfinite(r) && std::abs(r) > 1e-10) ? 1.0 / r : 0.0;
}

std::vector<double> signed_media(const std::vector<lumic::JsSurface>& surfaces, double wavelength) {
  const std::vector<double> unsigned_index = lumic::surface_indices(surfaces, wavelength);
  std::vector<double> media(surfaces.size() + 1, 1.0);
  double sign = 1.0;
  for (std::size_t i = 0; i < surfaces.size(); ++i) {
    if (lumic::is_mirror_name(surfaces[i].glass)) sign = -sign;
    media[i + 1] = sign * unsigned_index[i];
  }
  return media;
}

double paraxial_bend(double w, double y, double n_before, double n_after, double curvature,
                     bool mirror) {
  if (mirror) return n_after * (-w / n_before - 2.0 * curvature * y);
  return w - y * (n_after - n_before) * curvature;
}

double paraxial_unbend(double w_after, double y, double n_before, double n_after, double curvature,
                       bool mirror) {
  if (mirror) return n_before * (-w_after / n_after - 2.0 * curvature * y);
  return w_after + y * (n_after - n_before) * curvature;
}

}  // namespace kestrum
