#pragma once
// The traced optical system: one shape and one SystemSurface per surface,
// glasses resolved to dispersion coefficients, vertex positions.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "lumic/dispersion.hpp"
#include "lumic/surface.hpp"
#include "lumic/surfaces.hpp"
#include "lumic/run_control.hpp"

namespace lumic {

struct SystemSurface {
  std::optional<SellmeierCoeffs> glass;  // medium after the surface; none: index 1.0
  double thick = 0.0;                    // to the next vertex; negative after a mirror
  double sd = 0.0;                       // clear semi-diameter; ≤ 0: never clipped
  double decenter_x = 0.0;
  double decenter_y = 0.0;
  double tilt_x = 0.0;  // radians, about x first
  double tilt_y = 0.0;  // radians, then about y
  bool is_stop = false;
  bool is_mirror = false;
};

struct WeightedWavelength {
  double wavelength = 0.0;  // µm
  double weight = 1.0;
};

struct TracedSystem {
  std::optional<SellmeierCoeffs> object_medium;  // none: index 1.0
  // Shapes are immutable once built, so systems share them when copied.
  std::vector<std::shared_ptr<const Shape>> shapes;
  std::vector<SystemSurface> surfaces;  // same length and order as shapes
  // Defaults carried along for callers; the tracer reads neither.
  std::vector<WeightedWavelength> wavelengths;
  std::vector<double> fields;
  // The run its traces count their work to, and whose stop ends them (none:
  // not counted, never stopped).
  kestrum::RunControl* run = nullptr;

  std::size_t size() const { return surfaces.size(); }
  // Appends one surface (and its shape).
  void add(std::shared_ptr<const Shape> shape, SystemSurface surface);
};

struct BuiltSystem {
  TracedSystem system;
  std::vector<double> surface_z;  // vertex positions, running sum of thicknesses
};

// An empty system: object space air, wavelengths 0.4861, 0.5876, 0.6563 µm
// (weight 1) and one field (0).
TracedSystem default_system();

// Builds the system of a surface list, whose traces count to `run`; never
// fails but by the run's stop.
BuiltSystem build_system(std::span<const JsSurface> surfaces, kestrum::RunControl* run = nullptr);

// The work of one ray crossing `shape` (crossings of a plain sphere): one where
// a conic form is met in closed form, else Newton's usual passes of five sag
// evaluations, the residual test and the normal.
double crossing_work(const Shape& shape);

// The shape a surface record selects (type compared byte for byte).
std::shared_ptr<const Shape> make_shape(const JsSurface& surface);

// Rounds an odd-asphere power to an unsigned 32-bit integer (halves away from
// zero, clamped to 0 … 4294967295, NaN → 0).
std::uint32_t odd_power(double power) noexcept;

// Exactly "mirror" in any ASCII letter case.
bool is_mirror_name(std::string_view glass) noexcept;

// Index of object space, then of the medium after each surface (1.0 after a
// mirror or without glass): one more entry than surfaces.
std::vector<double> medium_indices(const TracedSystem& system, double wavelength);

// Glass of every surface as columns for the tracer's per-ray index evaluation.
// Surfaces without glass hold (0, 0, 0, 1, 1, 1) and has_glass 0.
struct SurfaceColumns {
  std::vector<std::uint8_t> has_glass;
  std::vector<double> b1, b2, b3, c1, c2, c3;
  std::size_t size() const { return has_glass.size(); }
  SellmeierCoeffs coeffs(std::size_t i) const { return {b1[i], b2[i], b3[i], c1[i], c2[i], c3[i]}; }
};

SurfaceColumns surface_columns(std::span<const SystemSurface> surfaces);

// Index of the medium after surface i for each wavelength, over the shorter of
// the two lists when the surface has glass; every entry of out 1.0 without.
void sellmeier_many(const SurfaceColumns& columns, std::size_t i,
                    std::span<const double> wavelengths, std::span<double> out);

}  // namespace lumic
