#include "router/analysis_json.hpp"

namespace kestrum {
namespace {

Json numbers(const std::vector<double>& values) { return json_list(values); }
Json flags(const std::vector<bool>& values) { return json_list(values); }

template <class T>
Json list(const std::vector<T>& items) {
  return json_list(items, [](const T& item) { return to_json(item); });
}

}  // namespace

Json to_json(const ParaxialResult& r) {
  Json out = Json::object();
  out["efl"] = r.efl;
  out["bfl"] = r.bfl;
  out["fno"] = r.fno;
  out["na"] = r.na;
  out["total_length"] = r.total_length;
  out["entrance_pupil_radius"] = r.entrance_pupil_radius;
  out["entrance_pupil_diam"] = r.entrance_pupil_diam;
  out["unresolved_glasses"] = json_list(r.unresolved_glasses);
  return out;
}

Json to_json(const TracedRay& ray) {
  Json out = Json::object();
  out["y"] = numbers(ray.y);
  out["valid_at"] = flags(ray.valid_at);
  out["pupil_u"] = ray.pupil_u;
  return out;
}

Json to_json(const TraceField& field) {
  Json out = Json::object();
  out["angle"] = field.angle;
  out["rays"] = list(field.rays);
  return out;
}

Json to_json(const PrescriptionTrace& r) {
  Json out = Json::object();
  out["fields"] = list(r.fields);
  out["surface_z"] = numbers(r.surface_z);
  out["n_surfaces"] = r.n_surfaces;
  out["message"] = r.message;
  return out;
}

Json to_json(const SurfaceRays& s) {
  Json out = Json::object();
  out["x"] = numbers(s.x);
  out["y"] = numbers(s.y);
  out["z"] = numbers(s.z);
  out["valid"] = flags(s.valid);
  return out;
}

Json to_json(const TraceTestResult& r) {
  Json out = Json::object();
  out["n_rays"] = r.n_rays;
  out["n_surfaces"] = r.n_surfaces;
  out["surfaces"] = list(r.surfaces);
  out["message"] = r.message;
  return out;
}

Json to_json(const SpotWavelength& s) {
  Json out = Json::object();
  out["x"] = numbers(s.x);
  out["y"] = numbers(s.y);
  out["rms_radius"] = s.rms_radius;
  out["geometric_radius"] = s.geometric_radius;
  out["centroid_x"] = s.centroid_x;
  out["centroid_y"] = s.centroid_y;
  out["n_valid"] = s.n_valid;
  out["wavelength"] = s.wavelength;
  return out;
}

Json to_json(const SpotField& f) {
  Json out = Json::object();
  out["field_angle"] = f.field_angle;
  out["per_wavelength"] = list(f.per_wavelength);
  return out;
}

Json to_json(const SpotResult& r) {
  Json out = Json::object();
  out["fields"] = list(r.fields);
  return out;
}

Json to_json(const RayFanWavelength& f) {
  Json out = Json::object();
  out["tan_pupil"] = numbers(f.tan_pupil);
  out["tan_dy"] = numbers(f.tan_dy);
  out["tan_valid"] = flags(f.tan_valid);
  out["sag_pupil"] = numbers(f.sag_pupil);
  out["sag_dx"] = numbers(f.sag_dx);
  out["sag_valid"] = flags(f.sag_valid);
  out["wavelength"] = f.wavelength;
  return out;
}

Json to_json(const RayFanField& f) {
  Json out = Json::object();
  out["field_angle"] = f.field_angle;
  out["per_wavelength"] = list(f.per_wavelength);
  return out;
}

Json to_json(const RayFanResult& r) {
  Json out = Json::object();
  out["fields"] = list(r.fields);
  return out;
}

Json to_json(const SeidelSurface& s) {
  Json out = Json::object();
  out["si"] = s.si;
  out["sii"] = s.sii;
  out["siii"] = s.siii;
  out["siv"] = s.siv;
  out["sv"] = s.sv;
  out["label"] = s.label;
  return out;
}

Json to_json(const SeidelResult& r) {
  Json out = Json::object();
  out["si"] = r.si;
  out["sii"] = r.sii;
  out["siii"] = r.siii;
  out["siv"] = r.siv;
  out["sv"] = r.sv;
  out["cl"] = r.cl;
  out["ct"] = r.ct;
  out["lagrange_invariant"] = r.lagrange_invariant;
  out["per_surface"] = list(r.per_surface);
  return out;
}

Json to_json(const ChromaticResult& r) {
  Json out = Json::object();
  out["focal_shift_wavelengths"] = numbers(r.focal_shift_wavelengths);
  out["focal_shift_mm"] = numbers(r.focal_shift_mm);
  out["focus_f_mm"] = r.focus_f_mm;
  out["focus_c_mm"] = r.focus_c_mm;
  out["axial_color_mm"] = r.axial_color_mm;
  out["secondary_spectrum_mm"] = r.secondary_spectrum_mm;
  out["field_angles_deg"] = numbers(r.field_angles_deg);
  out["lateral_color_um"] = numbers(r.lateral_color_um);
  return out;
}

Json to_json(const DistortionResult& r) {
  Json out = Json::object();
  out["field_angles_deg"] = numbers(r.field_angles_deg);
  out["actual_heights_mm"] = numbers(r.actual_heights_mm);
  out["ideal_heights_mm"] = numbers(r.ideal_heights_mm);
  out["distortion_pct"] = numbers(r.distortion_pct);
  out["efl_mm"] = r.efl_mm;
  return out;
}

Json to_json(const VignettingResult& r) {
  Json out = Json::object();
  out["field_angles_deg"] = numbers(r.field_angles_deg);
  out["transmission"] = numbers(r.transmission);
  out["n_rays_ref"] = r.n_rays_ref;
  return out;
}

Json to_json(const BestFocusResult& r) {
  Json out = Json::object();
  out["best_thick"] = r.best_thick;
  out["best_defocus"] = r.best_defocus;
  out["best_rms_mm"] = r.best_rms_mm;
  return out;
}

}  // namespace kestrum
