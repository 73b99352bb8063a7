#pragma once
// The Huygens PSF of an OPD grid that the page passes back from a wavefront map.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "diffraction/wavefront_map.hpp"
#include "lumic/huygens.hpp"
#include "lumic/run_control.hpp"

namespace kestrum {

// Side of the grid and the image: gridSize clamped to 8 ... kLargestMapGrid.
std::size_t huygens_grid_size(std::uint64_t grid_size);

// The longest OPD grid the command reads: that of the largest map. The
// request's list is refused beyond it before anything is read.
inline constexpr std::size_t kLargestOpdGrid = kLargestMapGrid * kLargestMapGrid;

// The image as large as the grid; F-number 8 and EFL 50 mm stand in for
// values that are not positive and finite, 0.5876 µm for such a wavelength.
// Null samples are dark. An OPD grid of any length but N^2, N the side used,
// is refused with a text saying what it holds and what the side needs.
std::variant<lumic::HuygensPsf, std::string> huygens_psf(const std::vector<std::optional<double>>& opd_grid,
                                                         std::uint64_t grid_size, double f_number,
                                                         double efl_mm, double wavelength,
                                                         RunControl* run = nullptr);

}  // namespace kestrum
