#pragma once
// The sequential real-ray tracer.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "lumic/bundle.hpp"
#include "lumic/paraxial.hpp"
#include "lumic/system.hpp"
#include "lumic/test_lens.hpp"

namespace lumic {

// The rays at one surface, in that surface's local frame: the point where each
// ray meets it and the direction arriving there (before refraction).
struct SurfaceTrace {
  std::vector<double> x, y, z;
  std::vector<double> dx, dy, dz;
  std::vector<std::uint8_t> valid;  // 1: alive and inside the aperture here

  std::size_t size() const { return x.size(); }
  void resize(std::size_t n);
  void reserve(std::size_t n);
};

struct TraceOptions {
  // Clip rays outside the semi-diameters (never at a stop, the last surface
  // or sd ≤ 0). Off for rays that only locate the pupil or the chief ray.
  bool apertures = true;
  // Trace fixed blocks of rays on the TBB pool; the records equal the serial ones.
  bool parallel = false;
  // Keep only the last surface's record (the others stay empty): for callers
  // that look at the image alone.
  bool image_record_only = false;
};

// The build of the tracer's block passes that this CPU runs: "x86-64-v4
// (AVX-512)", "AVX2" or "baseline x86-64" (or "portable" off x86-64).
const char* trace_kernel_path();

// One record per surface, in order. Never fails: a lost ray keeps its place
// with its flag off from the surface where it was lost.
std::vector<SurfaceTrace> trace_bundle(const TracedSystem& system, const RayBundle& bundle,
                                       const TraceOptions& options = {});

}  // namespace lumic
