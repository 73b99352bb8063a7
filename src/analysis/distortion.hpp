#pragma once
// Distortion from the axis to a maximum field: the real chief ray's height
// in the image plane against the paraxial chief ray's height in that plane.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "analysis/analysis_inputs.hpp"
#include "lumic/surface.hpp"
#include "lumic/run_control.hpp"
#include "lumic/system.hpp"

namespace kestrum {

struct DistortionResult {
  std::vector<double> field_angles_deg;   // object heights in mm with object heights
  std::vector<double> actual_heights_mm;  // NaN (null) where the chief ray failed
  // The paraxial chief ray in the image plane: launched with slope tan(theta)
  // through the entrance pupil's centre (f tan(theta) at paraxial focus), or
  // from the object height through the stop's centre.
  std::vector<double> ideal_heights_mm;
  std::vector<double> distortion_pct;  // NaN (null) where the chief ray failed
  double efl_mm = 0.0;
};

// The real chief ray of one field: launched in the plane of surface 0 along
// (0, sin, cos) of the field angle, or from the object point (0, h, -d) of an
// object height, and aimed so that it crosses the centre of the stop, traced
// with the apertures off.
struct ChiefRay {
  bool ok = false;             // false: lost (miss, TIR) or not aimed
  double launch_height = 0.0;  // y at surface 0, mm
  double stop_height = 0.0;    // y at the stop, mm
  double image_height = 0.0;   // y at the last surface, mm
};

// `stop`: surface to aim at (none: the ray through the vertex of surface 0);
// `pupil_radius` sets the second secant start (1 mm when not positive).
ChiefRay aim_chief_ray(const lumic::TracedSystem& system, std::optional<std::size_t> stop,
                       double field, double wavelength, double pupil_radius,
                       const FieldMode& mode = {});
// The same for several field angles at once, each secant step tracing the
// rays of every angle still being aimed in one bundle; each answer is what
// `aim_chief_ray` gives for its angle alone.
std::vector<ChiefRay> aim_chief_rays(const lumic::TracedSystem& system,
                                     std::optional<std::size_t> stop,
                                     std::span<const double> fields, double wavelength,
                                     double pupil_radius, const FieldMode& mode = {});

// Points of the curve: 5 ... 51.
std::uint64_t distortion_point_count(std::uint64_t n_points);
// Secant steps of a chief ray's aim at most, after its two starts.
inline constexpr int kAimSteps = 20;

// Fields from 0 to `max_field`: degrees, or object heights in mm (`mode`).
DistortionResult distortion_curve(const std::vector<lumic::JsSurface>& surfaces, double max_field,
                                  double wavelength, std::uint64_t n_points,
                                  const FieldMode& mode = {}, RunControl* run = nullptr);

}  // namespace kestrum
