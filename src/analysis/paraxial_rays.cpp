/*
 * Traces paraxial rays as height and slope pairs through a surface list. The signed indices fix
 * the sign convention, and the bend and unbend steps apply refraction or reflection in reduced
 * angles n u. ParaxialModel stores indices, curvatures, gaps and mirror flags once, then
 * alternates bending at a surface with transfer across the gap behind it. The chief ray solvers
 * run that same walk with two unit rays, since the whole model is linear in the starting ray.
 */
#include "analysis/paraxial_rays.hpp"

#include <cmath>

#include "lumic/bundle.hpp"
#include "lumic/paraxial.hpp"
#include "lumic/system.hpp"

namespace kestrum {

double paraxial_curvature(const lumic::JsSurface& surface) {
  if (!surface.radius) return 0.0;
  const double r = *surface.radius;
  return (std::isfinite(r) && std::abs(r) > 1e-10) ? 1.0 / r : 0.0;
}

std::vector<double> signed_media(const std::vector<lumic::JsSurface>& surfaces, double wavelength,
                                 RunControl* run) {
  const std::vector<double> unsigned_index = lumic::surface_indices(surfaces, wavelength, run);
  // One entry more than there are surfaces, so media[i] and media[i + 1] are always the two sides
  // of surface i.
  std::vector<double> media(surfaces.size() + 1, 1.0);
  double sign = 1.0;
  for (std::size_t i = 0; i < surfaces.size(); ++i) {
    // The flip comes before the store, so the medium behind a mirror is already negative; a second
    // mirror makes it positive again.
    if (lumic::is_mirror_name(surfaces[i].glass)) sign = -sign;
    media[i + 1] = sign * unsigned_index[i];
  }
  return media;
}

double paraxial_bend(double w, double y, double n_before, double n_after, double curvature,
                     bool mirror) {
  // Working on the slope w / n_before keeps the law of reflection independent of the two index
  // magnitudes.
  if (mirror) return n_after * (-w / n_before - 2.0 * curvature * y);
  // A ray parallel to the axis at y = 10, going from 1.0 into 1.5 with curvature 0.02, leaves with
  // w = -0.1.
  return w - y * (n_after - n_before) * curvature;
}

double paraxial_unbend(double w_after, double y, double n_before, double n_after, double curvature,
                       bool mirror) {
  if (mirror) return n_before * (-w_after / n_after - 2.0 * curvature * y);
  return w_after + y * (n_after - n_before) * curvature;
}

bool paraxial_gap_transfers(double thick) { return std::abs(thick) < 1e7; }

double marginal_slope_of_na(double na) { return std::tan(std::asin(lumic::clamp_object_na(na))); }

std::size_t last_before_image(const std::vector<lumic::JsSurface>& surfaces) {
  const std::size_t last = surfaces.size() - 1;
  // A list holding a lone image surface yields 0, not a wrapped index.
  return surfaces[last].isImg && last > 0 ? last - 1 : last;
}

ParaxialRayAt ParaxialModel::marginal_leaving(const ObjectPoint& object, std::size_t k) const {
  const double u0 = marginal_slope_of_na(object.na);
  return leave(arrive({object.distance * u0, u0}, k), k);
}

ParaxialModel::ParaxialModel(const std::vector<lumic::JsSurface>& surfaces, double wavelength,
                             RunControl* run)
    : media_(signed_media(surfaces, wavelength, run)) {
  curvature_.reserve(surfaces.size());
  thick_.reserve(surfaces.size());
  mirror_.reserve(surfaces.size());
  for (const auto& s : surfaces) {
    curvature_.push_back(paraxial_curvature(s));
    thick_.push_back(s.thick);
    mirror_.push_back(lumic::is_mirror_name(s.glass));
  }
}

ParaxialRayAt ParaxialModel::leave(ParaxialRayAt ray, std::size_t k) const {
  const double w = paraxial_bend(media_[k] * ray.u, ray.y, media_[k], media_[k + 1], curvature_[k],
                                 mirror_[k]);
  return {ray.y, w / media_[k + 1]};
}

ParaxialRayAt ParaxialModel::arrive(ParaxialRayAt ray, std::size_t k) const {
  // Stops short of bending at k; k = 0 returns the start unchanged.
  for (std::size_t j = 0; j < k && j < size(); ++j) {
    ray = leave(ray, j);
    if (paraxial_gap_transfers(thick_[j])) ray.y += thick_[j] * ray.u;
  }
  return ray;
}

double ParaxialModel::last_height(ParaxialRayAt start) const {
  return size() == 0 ? start.y : arrive(start, size() - 1).y;
}

ParaxialRayAt ParaxialModel::chief_from_object(std::size_t stop, double h, double distance) const {
  // Heights at the stop are linear in the start: solve for the slope that
  // brings the ray from (h, -distance) to the stop's axial point.
  const double from_height = arrive({1.0, 0.0}, stop).y;
  const double from_slope = arrive({0.0, 1.0}, stop).y;
  // With flat surfaces in air, a stop 10 behind surface 0, distance 90 and h = 5, this is 100:
  // slope -0.05, height 0.5 at surface 0, zero at the stop.
  const double denominator = from_height * distance + from_slope;
  const double slope = std::abs(denominator) > 0.0 ? -from_height * h / denominator : 0.0;
  return {h + distance * slope, slope};
}

ParaxialRayAt ParaxialModel::chief_from_infinity(std::size_t stop, double slope) const {
  const double from_height = arrive({1.0, 0.0}, stop).y;
  const double from_slope = arrive({0.0, 1.0}, stop).y;
  const double y = from_height != 0.0 ? -slope * from_slope / from_height : 0.0;
  return {std::isfinite(y) ? y : 0.0, slope};
}

}  // namespace kestrum
