#pragma once
// Paraxial ray steps shared by the analyses that follow their own paraxial
// rays (layout pupil, Seidel sums). Mirrors reflect: after a mirror the light
// travels back in air, carried as a negative index, and later media take the
// sign of the direction of travel.
#include <vector>

#include "lumic/surface.hpp"

namespace kestrum {

// Vertex curvature of a surface: 1/radius when the radius is present, finite
// and larger than 1e-10 in magnitude; 0 (flat) otherwise.
double paraxial_curvature(const lumic::JsSurface& surface);

// Signed index of every medium at `wavelength`, object space (1.0) first,
// then the medium after each surface: the engine's unsigned index, with the
// sign flipped by every mirror.
std::vector<double> signed_media(const std::vector<lumic::JsSurface>& surfaces, double wavelength);

// Reduced angle (n u) after a surface, from the reduced angle `w` arriving at
// height `y`: refraction n'u' = n u - (n' - n) c y, or at a mirror the law of
// reflection u' = -u - 2 c y.
double paraxial_bend(double w, double y, double n_before, double n_after, double curvature,
                     bool mirror);

// The inverse of paraxial_bend: the reduced angle arriving at the surface
// from the reduced angle `w_after` leaving it.
double paraxial_unbend(double w_after, double y, double n_before, double n_after, double curvature,
                       bool mirror);

}  // namespace kestrum
