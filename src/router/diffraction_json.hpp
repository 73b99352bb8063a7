#pragma once
// JSON of the diffraction records: keys in declared order, non-finite numbers
// as null.
#include "diffraction/huygens_psf.hpp"
#include "diffraction/mtf_curves.hpp"
#include "diffraction/through_focus.hpp"
#include "diffraction/wavefront_map.hpp"
#include "router/json.hpp"

namespace kestrum {

// Every record, members in declared order, straight into the writer.
void write_json(JsonWriter& out, const WavefrontMap& map);
void write_json(JsonWriter& out, const lumic::HuygensPsf& psf);
void write_json(JsonWriter& out, const ThroughFocusResult& result);
void write_json(JsonWriter& out, const MtfCurve& curve);

// A command's whole answer as text.
JsonText to_json(const WavefrontMap& map);
JsonText to_json(const lumic::HuygensPsf& psf);
JsonText to_json(const ThroughFocusResult& result);
// The four method slots of curves, or an empty list.
JsonText to_json(const MtfCurvesAnswer& answer);

}  // namespace kestrum
