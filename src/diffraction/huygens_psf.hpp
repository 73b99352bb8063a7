#pragma once
// The Huygens PSF of an OPD grid that the page passes back from a wavefront map.
#include <cstdint>
#include <optional>
#include <vector>

#include "lumic/huygens.hpp"

namespace kestrum {

// Grid side clamped to 8 ... kLargestMapGrid, the image as large as the grid; F-number 8
// and EFL 50 mm stand in for values that are not positive and finite, 0.5876
// µm for such a wavelength. Null samples, and samples missing from a short
// list, are dark; extra values are ignored.
lumic::HuygensPsf huygens_psf(const std::vector<std::optional<double>>& opd_grid,
                              std::uint64_t grid_size, double f_number, double efl_mm,
                              double wavelength);

}  // namespace kestrum
