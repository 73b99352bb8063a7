#pragma once
// Reading the image surface (the last trace record): the rays that arrived.
#include <cstdint>
#include <vector>

#include "lumic/trace.hpp"

namespace kestrum {

struct ImagePoints {
  std::vector<double> x, y;  // image-plane points of the valid rays, in ray order
};

// Points of the rays valid at the last record (none without records).
ImagePoints valid_image_points(const std::vector<lumic::SurfaceTrace>& records);

// Number of rays valid at the last record (0 without records).
std::uint64_t count_valid_at_image(const std::vector<lumic::SurfaceTrace>& records);

}  // namespace kestrum
