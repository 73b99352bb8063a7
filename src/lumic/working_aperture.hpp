#pragma once
// The working aperture of a finite-conjugate system: how wide the cone from
// the axial object point is once it reaches the image.
#include "lumic/system.hpp"

namespace lumic {

// n′ sin θ′ of the real rim ray (pupil point (0, 1)) of the axial object
// point's cone, traced as the spot diagram traces it; a rim ray clipped by a
// clear aperture is traced again without apertures. NaN when it is lost.
double image_space_na(const TracedSystem& system, double object_distance, double object_na,
                      double wavelength);

// The working F-number 1 / (2 NA′); NaN where NA′ is not positive and finite.
double working_f_number(const TracedSystem& system, double object_distance, double object_na,
                        double wavelength);

}  // namespace lumic
