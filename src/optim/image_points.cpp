/*
 * Pairs up traced x and y coordinates, dropping the rays whose flag is zero.
 */
#include "optim/image_points.hpp"

#include <algorithm>

namespace kestrum {

std::vector<ImagePoint> valid_xy_pairs(std::span<const double> x, std::span<const double> y,
                                       std::span<const std::uint8_t> valid) {
  // Stopping at the shortest span keeps all three reads in bounds.
  const std::size_t n = std::min({x.size(), y.size(), valid.size()});
  std::vector<ImagePoint> points;
  points.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    if (valid[i]) points.emplace_back(x[i], y[i]);
  }
  return points;
}

}  // namespace kestrum
