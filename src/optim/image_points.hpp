#pragma once
// The image points of a traced bundle that reached the image: shared by the
// optimiser's operands, the tolerance merit and the geometric MTF.
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

namespace kestrum {

using ImagePoint = std::pair<double, double>;

// (x[i], y[i]) for every index below the shortest of the three lengths whose
// flag is set, in index order.
std::vector<ImagePoint> valid_xy_pairs(std::span<const double> x, std::span<const double> y,
                                       std::span<const std::uint8_t> valid);

}  // namespace kestrum
