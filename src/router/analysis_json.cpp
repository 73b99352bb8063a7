/*
 * Turns analysis results into JSON text. Each result type and each nested element type has a
 * write_json that emits one object, and nested lists are passed to the writer as members. to_json
 * is the way in for whole answers. Values are passed on as they stand, with no unit change or
 * filtering here, and readers of the text depend on the key strings.
 */
#include "router/analysis_json.hpp"

namespace kestrum {
namespace {

// Per-field answers (spots, fans): the field angle and one entry a wavelength.
template <class Field>
void write_field(JsonWriter& out, const Field& field) {
  // Needs only field_angle and per_wavelength from Field, so spots and ray fans share it; a key
  // added here shows up in both answers.
  out.begin_object();
  out.member("field_angle", field.field_angle);
  out.member("per_wavelength", field.per_wavelength);
  out.end_object();
}

// The whole answer: its lists of numbers are laid out side by side on the
// cores.
template <class Field>
void write_fields(JsonWriter& out, const std::vector<Field>& fields) {
  // Set before the first object opens, so that it covers the lists nested in the fields.
  out.spread_number_lists();
  out.begin_object();
  out.member("fields", fields);
  out.end_object();
}

}  // namespace

void write_json(JsonWriter& out, const ParaxialResult& r) {
  out.begin_object();
  out.member("efl", r.efl);
  out.member("bfl", r.bfl);
  out.member("image_distance", r.image_distance);
  out.member("fno", r.fno);
  out.member("na", r.na);
  out.member("total_length", r.total_length);
  out.member("entrance_pupil_radius", r.entrance_pupil_radius);
  out.member("entrance_pupil_diam", r.entrance_pupil_diam);
  out.member("unresolved_glasses", r.unresolved_glasses);
  // Tests presence, not the number: a magnification of 0 is still written. Without a value this
  // key, like image_index below, is left out rather than set to null, so readers must allow for
  // its absence.
  if (r.magnification) out.member("magnification", *r.magnification);
  if (r.image_index) out.member("image_index", *r.image_index);
  out.end_object();
}

void write_json(JsonWriter& out, const TracedRay& ray) {
  out.begin_object();
  out.member("y", ray.y);
  out.member("valid_at", ray.valid_at);
  out.member("pupil_u", ray.pupil_u);
  out.end_object();
}

// The key is angle here but field_angle in the spot and fan answers.
void write_json(JsonWriter& out, const TraceField& field) {
  out.begin_object();
  out.member("angle", field.angle);
  out.member("rays", field.rays);
  out.end_object();
}

// Nests three deep, through TraceField to TracedRay. n_surfaces is copied from the result, not
// counted from surface_z.
void write_json(JsonWriter& out, const PrescriptionTrace& r) {
  out.begin_object();
  out.member("fields", r.fields);
  out.member("surface_z", r.surface_z);
  out.member("n_surfaces", r.n_surfaces);
  out.member("message", r.message);
  out.end_object();
}

// No coordinate is dropped on account of valid; it goes out beside them, and a reader has to apply
// it.
void write_json(JsonWriter& out, const SurfaceRays& s) {
  out.begin_object();
  out.member("x", s.x);
  out.member("y", s.y);
  out.member("z", s.z);
  out.member("valid", s.valid);
  out.end_object();
}

void write_json(JsonWriter& out, const TraceTestResult& r) {
  out.begin_object();
  out.member("n_rays", r.n_rays);
  out.member("n_surfaces", r.n_surfaces);
  out.member("surfaces", r.surfaces);
  out.member("message", r.message);
  out.end_object();
}

// Unlike a fan or a traced surface, a spot carries no valid member of its own, only the count
// n_valid.
void write_json(JsonWriter& out, const SpotWavelength& s) {
  out.begin_object();
  out.member("x", s.x);
  out.member("y", s.y);
  out.member("rms_radius", s.rms_radius);
  out.member("geometric_radius", s.geometric_radius);
  out.member("centroid_x", s.centroid_x);
  out.member("centroid_y", s.centroid_y);
  out.member("n_valid", s.n_valid);
  out.member("wavelength", s.wavelength);
  out.end_object();
}

// The templates sit in the unnamed namespace, so overloads like this one are what other source
// files can call.
void write_json(JsonWriter& out, const SpotField& f) { write_field(out, f); }
void write_json(JsonWriter& out, const SpotResult& r) { write_fields(out, r.fields); }

// The tan_ and sag_ halves each bring their own pupil and valid members, so neither is read
// against the other's.
void write_json(JsonWriter& out, const RayFanWavelength& f) {
  out.begin_object();
  out.member("tan_pupil", f.tan_pupil);
  out.member("tan_dy", f.tan_dy);
  out.member("tan_valid", f.tan_valid);
  out.member("sag_pupil", f.sag_pupil);
  out.member("sag_dx", f.sag_dx);
  out.member("sag_valid", f.sag_valid);
  out.member("wavelength", f.wavelength);
  out.end_object();
}

void write_json(JsonWriter& out, const RayFanField& f) { write_field(out, f); }
void write_json(JsonWriter& out, const RayFanResult& r) { write_fields(out, r.fields); }

// Carries si to sv and a label; cl and ct are written only with the totals in SeidelResult.
void write_json(JsonWriter& out, const SeidelSurface& s) {
  out.begin_object();
  out.member("si", s.si);
  out.member("sii", s.sii);
  out.member("siii", s.siii);
  out.member("siv", s.siv);
  out.member("sv", s.sv);
  out.member("label", s.label);
  out.end_object();
}

// The elements of per_surface use the same keys si to sv as the totals, so a key renamed here has
// to be renamed there too if they are to match.
void write_json(JsonWriter& out, const SeidelResult& r) {
  out.begin_object();
  out.member("si", r.si);
  out.member("sii", r.sii);
  out.member("siii", r.siii);
  out.member("siv", r.siv);
  out.member("sv", r.sv);
  out.member("cl", r.cl);
  out.member("ct", r.ct);
  out.member("lagrange_invariant", r.lagrange_invariant);
  out.member("per_surface", r.per_surface);
  out.end_object();
}

// Units differ between keys and are told by the suffix: _mm, _um or _deg. Nothing is converted, so
// a change of unit in the analysis needs a new key.
void write_json(JsonWriter& out, const ChromaticResult& r) {
  out.begin_object();
  out.member("focal_shift_wavelengths", r.focal_shift_wavelengths);
  out.member("focal_shift_mm", r.focal_shift_mm);
  out.member("focus_f_mm", r.focus_f_mm);
  out.member("focus_c_mm", r.focus_c_mm);
  out.member("axial_color_mm", r.axial_color_mm);
  out.member("secondary_spectrum_mm", r.secondary_spectrum_mm);
  out.member("field_angles_deg", r.field_angles_deg);
  out.member("lateral_color_um", r.lateral_color_um);
  out.end_object();
}

// The key is efl_mm here and plain efl in the paraxial answer.
void write_json(JsonWriter& out, const DistortionResult& r) {
  out.begin_object();
  out.member("field_angles_deg", r.field_angles_deg);
  out.member("actual_heights_mm", r.actual_heights_mm);
  out.member("ideal_heights_mm", r.ideal_heights_mm);
  out.member("distortion_pct", r.distortion_pct);
  out.member("efl_mm", r.efl_mm);
  out.end_object();
}

void write_json(JsonWriter& out, const VignettingResult& r) {
  out.begin_object();
  out.member("field_angles_deg", r.field_angles_deg);
  out.member("transmission", r.transmission);
  out.member("n_rays_ref", r.n_rays_ref);
  out.end_object();
}

// The numbers are written whether or not found is true, so a reader has to look at found as well.
void write_json(JsonWriter& out, const BestFocusResult& r) {
  out.begin_object();
  out.member("best_thick", r.best_thick);
  out.member("best_defocus", r.best_defocus);
  out.member("best_rms_mm", r.best_rms_mm);
  out.member("found", r.found);
  out.member("half_range_mm", r.half_range_mm);
  out.member("start_rms_mm", r.start_rms_mm);
  out.end_object();
}

// One overload per whole answer; the element types above have write_json alone. A new kind of
// answer needs both functions.
JsonText to_json(const ParaxialResult& result) { return json_text(result); }
JsonText to_json(const PrescriptionTrace& result) { return json_text(result); }
JsonText to_json(const TraceTestResult& result) { return json_text(result); }
JsonText to_json(const SpotResult& result) { return json_text(result); }
JsonText to_json(const RayFanResult& result) { return json_text(result); }
JsonText to_json(const SeidelResult& result) { return json_text(result); }
JsonText to_json(const ChromaticResult& result) { return json_text(result); }
JsonText to_json(const DistortionResult& result) { return json_text(result); }
JsonText to_json(const VignettingResult& result) { return json_text(result); }
JsonText to_json(const BestFocusResult& result) { return json_text(result); }

}  // namespace kestrum
