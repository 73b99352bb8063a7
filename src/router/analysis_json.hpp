#pragma once
// JSON of the geometric analysis records: keys in declared order, non-finite
// numbers as null. Shared by the router and the headless demo export.
#include "analysis/best_focus.hpp"
#include "analysis/chromatic.hpp"
#include "analysis/distortion.hpp"
#include "analysis/paraxial_analysis.hpp"
#include "analysis/prescription_trace.hpp"
#include "analysis/ray_fan.hpp"
#include "analysis/seidel.hpp"
#include "analysis/spot_diagram.hpp"
#include "analysis/test_lens_trace.hpp"
#include "analysis/vignetting.hpp"
#include "router/json.hpp"

namespace kestrum {

// Every record, members in declared order, straight into the writer.
void write_json(JsonWriter& out, const ParaxialResult& result);
void write_json(JsonWriter& out, const TracedRay& ray);
void write_json(JsonWriter& out, const TraceField& field);
void write_json(JsonWriter& out, const PrescriptionTrace& result);
void write_json(JsonWriter& out, const SurfaceRays& surface);
void write_json(JsonWriter& out, const TraceTestResult& result);
void write_json(JsonWriter& out, const SpotWavelength& spot);
void write_json(JsonWriter& out, const SpotField& field);
void write_json(JsonWriter& out, const SpotResult& result);
void write_json(JsonWriter& out, const RayFanWavelength& fan);
void write_json(JsonWriter& out, const RayFanField& field);
void write_json(JsonWriter& out, const RayFanResult& result);
void write_json(JsonWriter& out, const SeidelSurface& surface);
void write_json(JsonWriter& out, const SeidelResult& result);
void write_json(JsonWriter& out, const ChromaticResult& result);
void write_json(JsonWriter& out, const DistortionResult& result);
void write_json(JsonWriter& out, const VignettingResult& result);
void write_json(JsonWriter& out, const BestFocusResult& result);

// A command's whole answer as text.
JsonText to_json(const ParaxialResult& result);
JsonText to_json(const PrescriptionTrace& result);
JsonText to_json(const TraceTestResult& result);
JsonText to_json(const SpotResult& result);
JsonText to_json(const RayFanResult& result);
JsonText to_json(const SeidelResult& result);
JsonText to_json(const ChromaticResult& result);
JsonText to_json(const DistortionResult& result);
JsonText to_json(const VignettingResult& result);
JsonText to_json(const BestFocusResult& result);

}  // namespace kestrum
