#pragma once
// Paraxial ray steps shared by the analyses that follow their own paraxial
// rays (layout pupil, Seidel sums, first order and distortion at a finite
// object), and the paraxial model those follow. Mirrors reflect: after a mirror the light
// travels back in air, carried as a negative index, and later media take the
// sign of the direction of travel.
#include <cstddef>
#include <vector>

#include "analysis/analysis_inputs.hpp"
#include "lumic/surface.hpp"
#include "lumic/run_control.hpp"

namespace kestrum {

// Vertex curvature of a surface: 1/radius when the radius is present, finite
// and larger than 1e-10 in magnitude; 0 (flat) otherwise.
double paraxial_curvature(const lumic::JsSurface& surface);

// Signed index of every medium at `wavelength`, object space (1.0) first,
// then the medium after each surface: the engine's unsigned index, with the
// sign flipped by every mirror. The glass lookups count to `run`.
std::vector<double> signed_media(const std::vector<lumic::JsSurface>& surfaces, double wavelength,
                                 RunControl* run = nullptr);

// Reduced angle (n u) after a surface, from the reduced angle `w` arriving at
// height `y`: refraction n'u' = n u - (n' - n) c y, or at a mirror the law of
// reflection u' = -u - 2 c y.
double paraxial_bend(double w, double y, double n_before, double n_after, double curvature,
                     bool mirror);

// The inverse of paraxial_bend: the reduced angle arriving at the surface
// from the reduced angle `w_after` leaving it.
double paraxial_unbend(double w_after, double y, double n_before, double n_after, double curvature,
                       bool mirror);

// Gaps this long (or not numbers) stand for an object or image at infinity:
// paraxial rays keep their heights across them.
bool paraxial_gap_transfers(double thick);

// A paraxial ray at a vertex: height and slope (dy/dz in the signed medium).
struct ParaxialRayAt {
  double y = 0.0;
  double u = 0.0;
};

// The paraxial model of a surface list at one wavelength; rays are given at
// surface 0 with their object-space slope (object space is air).
class ParaxialModel {
 public:
  ParaxialModel(const std::vector<lumic::JsSurface>& surfaces, double wavelength, RunControl* run = nullptr);

  std::size_t size() const { return curvature_.size(); }
  // Signed index of medium `i`: 0 object space, k + 1 after surface k.
  double medium(std::size_t i) const { return media_[i]; }
  // The ray arriving at surface `k` (before it bends there).
  ParaxialRayAt arrive(ParaxialRayAt start, std::size_t k) const;
  // The ray leaving surface `k` (after it bends there, before the next gap).
  ParaxialRayAt leave(ParaxialRayAt start, std::size_t k) const;
  // Height at the last surface.
  double last_height(ParaxialRayAt start) const;

  // The chief ray: through the axial point of surface `stop`, leaving the
  // object plane `distance` in front of surface 0 at height `h`, or (object
  // at infinity) arriving at surface 0 with slope `slope`.
  ParaxialRayAt chief_from_object(std::size_t stop, double h, double distance) const;
  ParaxialRayAt chief_from_infinity(std::size_t stop, double slope) const;
  // The marginal ray of the axial object point (slope marginal_slope_of_na)
  // as it leaves surface `k`.
  ParaxialRayAt marginal_leaving(const ObjectPoint& object, std::size_t k) const;

 private:
  std::vector<double> curvature_, thick_;
  std::vector<bool> mirror_;
  std::vector<double> media_;  // signed, object space first
};

// The surface after which the image space begins: the last one before an
// image surface (`surfaces` not empty).
std::size_t last_before_image(const std::vector<lumic::JsSurface>& surfaces);

// Slope of the paraxial marginal ray from an axial object point whose cone
// has this sine: tan(asin NA), so that it meets the entrance pupil plane at
// the height of the real rim ray (|NA| ≥ 1 as the launches take it).
double marginal_slope_of_na(double na);

}  // namespace kestrum
