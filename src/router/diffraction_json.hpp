#pragma once
// JSON forms of the diffraction records, keys in declared order; non-finite
// numbers are written as null by write_json.
#include "diffraction/huygens_psf.hpp"
#include "diffraction/mtf_curves.hpp"
#include "diffraction/through_focus.hpp"
#include "diffraction/wavefront_map.hpp"
#include "router/json.hpp"

namespace kestrum {

Json to_json(const WavefrontMap& map);
Json to_json(const lumic::HuygensPsf& psf);
Json to_json(const ThroughFocusResult& result);
Json to_json(const MtfCurve& curve);
// The four method slots, or an empty list.
Json to_json(const MtfCurvesAnswer& answer);

}  // namespace kestrum
