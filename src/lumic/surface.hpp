#pragma once
// One surface of a prescription exactly as the page sends it. Plain data:
// the JSON readers and writer live with the command binding (router).
#include <array>
#include <optional>
#include <string>
#include <vector>

namespace lumic {

// The type a surface takes when the record names none.
inline constexpr const char* default_surface_type = "Standard";

// Fifteen fields in this order (also the order of the array form and of the
// writer). Lengths in millimetres, angles in degrees. Member names are the
// record's keys.
struct JsSurface {
  std::string type = default_surface_type;
  std::optional<double> radius;  // none: flat
  double thick = 0.0;
  std::string glass;  // "", "air" (any case): air; "mirror" (any case): reflects
  double sd = 0.0;    // 0 switches the aperture test off
  bool isImg = false;
  bool isSto = false;
  double k = 0.0;
  std::vector<double> asphereCoeffs;  // r⁴, r⁶, ... terms of "Conic"
  double coneAngle = 0.0;             // "Axicon", degrees
  std::optional<double> radiusX;      // "Cylindrical"; none: flat in x
  std::optional<double> radiusY;      // "Cylindrical"; none: flat in y
  double kX = 0.0;
  double kY = 0.0;
  std::vector<std::array<double, 2>> oddCoeffs;  // "OddAsphere": [power, coefficient]

  friend bool operator==(const JsSurface&, const JsSurface&) = default;
};

}  // namespace lumic
