#pragma once
// First-order data of a design: focal lengths, working F-number, total track
// and the entrance pupil.
#include <cstdint>
#include <vector>

#include "lumic/surface.hpp"

namespace kestrum {

struct ParaxialResult {
  double efl = 0.0;                    // mm, signed; +inf when afocal or empty
  double bfl = 0.0;                    // mm
  double fno = 0.0;                    // |efl| / (2 R); +inf when undefined
  double na = 0.0;                     // 1 / (2 fno), 0 when fno is not usable
  double total_length = 0.0;           // sum of |thick| before the image, mm
  double entrance_pupil_radius = 0.0;  // R, mm
  double entrance_pupil_diam = 0.0;    // 2 R, mm
  // Indices (in the surface list) of glass names that no source knows; they
  // are traced as air.
  std::vector<std::uint64_t> unresolved_glasses;
};

ParaxialResult paraxial_analysis(const std::vector<lumic::JsSurface>& surfaces, double wavelength);

}  // namespace kestrum
