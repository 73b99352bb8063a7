#pragma once
// JSON writers of the geometric analysis records: keys in declared order,
// non-finite numbers become null when written. Shared by the router and the
// headless demo export.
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

Json to_json(const ParaxialResult& result);
Json to_json(const TracedRay& ray);
Json to_json(const TraceField& field);
Json to_json(const PrescriptionTrace& result);
Json to_json(const SurfaceRays& surface);
Json to_json(const TraceTestResult& result);
Json to_json(const SpotWavelength& spot);
Json to_json(const SpotField& field);
Json to_json(const SpotResult& result);
Json to_json(const RayFanWavelength& fan);
Json to_json(const RayFanField& field);
Json to_json(const RayFanResult& result);
Json to_json(const SeidelSurface& surface);
Json to_json(const SeidelResult& result);
Json to_json(const ChromaticResult& result);
Json to_json(const DistortionResult& result);
Json to_json(const VignettingResult& result);
Json to_json(const BestFocusResult& result);

}  // namespace kestrum
