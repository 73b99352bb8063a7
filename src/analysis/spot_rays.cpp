#include "analysis/spot_rays.hpp"

#include <algorithm>

namespace kestrum {

SpotSampling spot_sampling(std::string_view pattern, std::uint64_t n) {
  const bool rings = pattern == "gq" || pattern == "hexapolar" || pattern == "gaussian_quadrature";
  return {std::string(pattern),
          rings ? std::clamp<std::uint64_t>(n, 1, 10) : std::clamp<std::uint64_t>(n, 50, 500)};
}

SpotRays::SpotRays(const FieldMode& mode, std::string_view pattern, std::uint64_t count,
                   double pupil_radius)
    : mode_(mode), pattern_(pattern), count_(count), pupil_radius_(pupil_radius) {
  // Object points fill their cone with the same pupil pattern and count as
  // an object at infinity, so both modes trace the same number of rays.
  if (mode_.object_height) object_pupil_ = lumic::pupil_points(pattern_, count_);
}

lumic::RayBundle SpotRays::bundle(const lumic::TracedSystem& system, double wavelength,
                                  double field) const {
  if (mode_.object_height) {
    return lumic::object_point_bundle(system, object_pupil_, field, mode_.object.distance,
                                      mode_.object.na, wavelength);
  }
  return lumic::make_bundle(system, pattern_, count_, pupil_radius_, wavelength, field);
}

}  // namespace kestrum
