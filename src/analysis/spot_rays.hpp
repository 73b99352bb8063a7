#pragma once
// The rays the spot diagram launches for one field point, in either field
// mode: shared by the spot diagram and every merit that must count the same
// rays (optimisation operands, the tolerance merit).
#include <cstdint>
#include <string>
#include <string_view>

#include "analysis/analysis_inputs.hpp"
#include "lumic/bundle.hpp"
#include "lumic/system.hpp"

namespace kestrum {

// The spot diagram's pupil sampling: a pattern name and its count (rings for
// "hexapolar" and the Gaussian quadrature, 1 … 10; requested rays for the
// polar grid, 50 … 500; another name is the polar grid).
struct SpotSampling {
  std::string pattern;
  std::uint64_t count = 0;
};

// `pattern` with `n` held to its pattern's range, as the spot diagram takes it.
SpotSampling spot_sampling(std::string_view pattern, std::uint64_t n);

class SpotRays {
 public:
  // `count` as make_bundle takes it for `pattern`; `pupil_radius` is used in
  // angle mode only.
  SpotRays(const FieldMode& mode, std::string_view pattern, std::uint64_t count, double pupil_radius);

  // Angle mode: make_bundle aimed at the system's entrance pupil. Object-height
  // mode: the object point's cone filled with the same pupil pattern and count.
  lumic::RayBundle bundle(const lumic::TracedSystem& system, double wavelength, double field) const;

 private:
  FieldMode mode_;
  std::string pattern_;
  std::uint64_t count_;
  double pupil_radius_;
  lumic::PupilPoints object_pupil_;  // filled in object-height mode only
};

}  // namespace kestrum
