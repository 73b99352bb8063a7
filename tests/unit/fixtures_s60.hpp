#pragma once
// The S60 singlet shared by the optimiser and tolerancing tests: an N-BK7
// lens of f = 60 mm at 0.5876 µm with its stop on the first surface.
//   n(N-BK7, 0.5876 µm) = 1.5167984 (built-in Sellmeier data)
//   1/f = (n−1)(1/R1 − 1/R2) + (n−1)²t/(n·R1·R2), R1 = 50, t = 5, f = 60
//   → R2 = −78.85232614; y-nu trace: BFL from surface 2 = 57.9557002764.
#include <vector>

#include "lumic/surface.hpp"

namespace fixtures {

inline constexpr double kS60R2 = -78.85232614;
inline constexpr double kS60ParaxialGap = 57.9557002764;

inline std::vector<lumic::JsSurface> s60(double gap = kS60ParaxialGap) {
  lumic::JsSurface front;
  front.radius = 50.0;
  front.thick = 5.0;
  front.glass = "N-BK7";
  front.sd = 1.0;
  front.isSto = true;
  lumic::JsSurface back;
  back.radius = kS60R2;
  back.thick = gap;
  back.sd = 2.0;
  lumic::JsSurface image;
  image.sd = 2.0;
  image.isImg = true;
  return {front, back, image};
}

}  // namespace fixtures
