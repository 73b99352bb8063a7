#pragma once
// End-to-end check of the engine: a polar bundle through the built-in test lens.
#include <cstdint>
#include <string>
#include <vector>

#include "lumic/run_control.hpp"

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

// The requested ray count of trace_test, and the bound on that of trace_with_field.
inline constexpr std::uint64_t kTestRays = 200;
inline constexpr std::uint64_t kMaxTestLensRays = 20000;

// Both count their work to `run`.
TraceTestResult trace_test(RunControl* run = nullptr);
TraceTestResult trace_with_field(double field_angle, std::uint64_t n_rays, RunControl* run = nullptr);

}  // namespace kestrum
