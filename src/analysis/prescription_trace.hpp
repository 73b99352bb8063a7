#pragma once
// One tangential fan per field through the design, every ray's height and
// validity at every surface: what the layout drawing draws.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "analysis/analysis_inputs.hpp"
#include "lumic/surface.hpp"
#include "lumic/run_control.hpp"

namespace kestrum {

struct TracedRay {
  // Local y at every surface, surface 0 first, mm; NaN where the ray has no
  // point: from the surface it missed, or from the one after its loss, on.
  std::vector<double> y;
  std::vector<bool> valid_at;  // tracer's valid flag at every surface
  double pupil_u = 0.0;        // normalised pupil coordinate, -1 ... 1
};

struct TraceField {
  double angle = 0.0;  // field value as received (degrees or mm)
  std::vector<TracedRay> rays;
};

struct PrescriptionTrace {
  std::vector<TraceField> fields;
  std::vector<double> surface_z;  // vertex positions, mm
  std::uint64_t n_surfaces = 0;
  std::string message;
};

// Rays per field are raised to 3 and bounded by this many.
inline constexpr std::uint64_t kMaxPrescriptionRays = 10001;
std::uint64_t prescription_ray_count(std::uint64_t n_rays);

PrescriptionTrace trace_prescription(const std::vector<lumic::JsSurface>& surfaces,
                                     const std::vector<double>& fields, double wavelength,
                                     std::uint64_t n_rays, const FieldMode& mode = {},
                                     RunControl* run = nullptr);

// The layout's entrance-pupil radius: the stop's semi-diameter projected back
// to surface 0 by a paraxial ray, bounded by the apertures in front of it.
double prescription_pupil_radius(const std::vector<lumic::JsSurface>& surfaces, double wavelength,
                                 RunControl* run = nullptr);

}  // namespace kestrum
