#pragma once
// End-to-end check of the engine: a polar bundle through the built-in test lens.
#include <cstdint>
#include <string>
#include <vector>

namespace kestrum {

struct SurfaceRays {
  std::vector<double> x, y, z;  // local frame of the surface, mm
  std::vector<bool> valid;
};

struct TraceTestResult {
  std::uint64_t n_rays = 0;
  std::uint64_t n_surfaces = 0;
  std::vector<SurfaceRays> surfaces;
  std::string message;
};

// Bound on the requested ray count of trace_with_field.
inline constexpr std::uint64_t kMaxTestLensRays = 20000;

TraceTestResult trace_test();
TraceTestResult trace_with_field(double field_angle, std::uint64_t n_rays);

}  // namespace kestrum
