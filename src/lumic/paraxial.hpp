#pragma once
// First-order optics: the paraxial y–ω trace over a surface list, the
// refractive index after each surface, and the entrance-pupil position.
//
// Mirrors have power: after a mirror the light travels back in air, carried
// as a negative index (−1, +1 after a second mirror, and later media take the
// sign of the direction of travel).
#include <cstddef>
#include <span>
#include <vector>

#include "lumic/surface.hpp"
#include "lumic/run_control.hpp"

namespace lumic {

struct TracedSystem;

struct ParaxialTraceResult {
  // Equivalent focal length 1/P, mm (the image-side focal length n′/P
  // divided by the image-space index n′); +∞ when the output ray is parallel
  // to the axis.
  double efl = 0.0;
  double bfl = 0.0;    // mm, from the last surface before the image surface, in the image medium
  double slope = 0.0;  // final paraxial slope u′ (signed index after the last surface)
};

// Index of the medium after each surface (unsigned): 1.0 for "", "air",
// "mirror" (any case) and unknown glasses. The glass lookups count to `run`.
std::vector<double> surface_indices(std::span<const JsSurface> surfaces, double wavelength,
                                    kestrum::RunControl* run = nullptr);
// The same into `out`, which has one entry per surface.
void collect_surface_indices(std::span<const JsSurface> surfaces, double wavelength,
                             std::span<double> out, kestrum::RunControl* run = nullptr);

// Collimated marginal ray from height max(0.01·largest sd, 1e-6).
ParaxialTraceResult paraxial_trace(std::span<const JsSurface> surfaces, double wavelength,
                                   kestrum::RunControl* run = nullptr);

// One element of a paraxial model: vertex curvature, unsigned index of the
// medium after it, mirror flag and thickness to the next vertex.
struct ParaxialElement {
  double curvature = 0.0;
  double index = 1.0;
  bool mirror = false;
  double thick = 0.0;
};

// Entrance-pupil plane, mm from the first vertex (positive behind it): where
// the object-space chief ray through the centre of the first stop crosses the
// axis. 0 without a stop, with the stop on the first surface, or when the
// object-space chief ray is parallel to the axis (or the result not finite).
// `elements` must hold at least the surfaces before the stop; a stop index
// beyond them means no stop.
double entrance_pupil_z(std::span<const ParaxialElement> elements, std::size_t stop,
                        double object_index);
double entrance_pupil_z(const TracedSystem& system, double wavelength);

// Exit-pupil plane, mm from the last vertex (the image surface), positive
// behind it: where a paraxial ray through the centre of the first stop (the
// first surface without one) crosses the axis in image space. NaN when that
// ray leaves parallel to the axis.
double exit_pupil_z(const TracedSystem& system, double wavelength);

}  // namespace lumic
