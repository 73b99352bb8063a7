/*
 * Reduces a trace to the rays flagged exactly 1 in its last record, as points or as a count.
 */
#include "analysis/image_rays.hpp"

#include <algorithm>

namespace kestrum {

ImagePoints valid_image_points(const std::vector<lumic::SurfaceTrace>& records) {
  ImagePoints points;
  if (records.empty()) return points;
  const lumic::SurfaceTrace& image = records.back();
  // The shortest array bounds the loop, so unequal lengths never cause a read past an end.
  const std::size_t n = std::min({image.x.size(), image.y.size(), image.valid.size()});
  points.x.reserve(n);
  points.y.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    // Flags 1, 0, 1 give two points, so a point's index is not its ray's.
    if (image.valid[i] != 1) continue;
    points.x.push_back(image.x[i]);
    points.y.push_back(image.y[i]);
  }
  return points;
}

std::uint64_t count_valid_at_image(const std::vector<lumic::SurfaceTrace>& records) {
  if (records.empty()) return 0;
  const auto& valid = records.back().valid;
  return static_cast<std::uint64_t>(std::count(valid.begin(), valid.end(), std::uint8_t{1}));
}

}  // namespace kestrum
