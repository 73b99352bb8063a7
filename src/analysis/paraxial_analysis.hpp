#pragma once
// First-order data of a design: focal lengths, working F-number, total track
// and the entrance pupil.
#include <cstdint>
#include <optional>
#include <vector>

#include "analysis/analysis_inputs.hpp"
#include "lumic/surface.hpp"
#include "lumic/run_control.hpp"

namespace kestrum {

struct ParaxialResult {
  double efl = 0.0;                    // mm, signed; +inf when afocal or empty
  double bfl = 0.0;                    // mm
  // Paraxial image of the object as the analyses place it, mm behind the
  // last surface before the image: bfl for an object at infinity, the
  // conjugate of the object plane for object heights (+inf when afocal).
  double image_distance = 0.0;
  // Object at infinity: |efl| / (2 R), +inf when undefined. Object heights:
  // the working F-number 1 / (2 na).
  double fno = 0.0;
  // Object at infinity: 1 / (2 fno), 0 when fno is not usable. Object
  // heights: the image-space NA n' sin(theta') of the real rim ray of the
  // axial object cone.
  double na = 0.0;
  double total_length = 0.0;           // sum of |thick| before the image, mm
  double entrance_pupil_radius = 0.0;  // R, mm
  double entrance_pupil_diam = 0.0;    // 2 R, mm
  // Indices (in the surface list) of glass names that no source knows; they
  // are traced as air.
  std::vector<std::uint64_t> unresolved_glasses;
  // Paraxial lateral magnification of the object plane; object heights only.
  std::optional<double> magnification;
  // Index of the image space, given only where it is not air.
  std::optional<double> image_index;
};

// Lateral magnification of the object plane that `mode` places: 0 for an
// object at infinity (and for no surfaces).
double paraxial_magnification(const std::vector<lumic::JsSurface>& surfaces, double wavelength,
                              const FieldMode& mode, RunControl* run = nullptr);

// `mode` places the object: at infinity for field angles, at its distance
// with its NA for object heights. Counts its work to `run`.
ParaxialResult paraxial_analysis(const std::vector<lumic::JsSurface>& surfaces, double wavelength,
                                 const FieldMode& mode = {}, RunControl* run = nullptr);

}  // namespace kestrum
