/*
 * Writes diffraction results as JSON objects, one member after another, so the order of the calls
 * is the order of the keys. The wavefront map takes its own path: its number lists are deferred
 * and formatted together when the text is taken. The other records keep the writer's ordinary
 * mode.
 */
#include "router/diffraction_json.hpp"

#include <cstring>

namespace kestrum {

void write_json(JsonWriter& out, const WavefrontMap& map) {
  // Must come before the first list: from here on numbers() stores only a span and its position,
  // and the digits are written when the text is taken. The map's lists have to stay alive and
  // unchanged until then.
  out.spread_number_lists();
  out.begin_object();
  out.member("opd_grid", map.opd_grid);
  // The two pupil axes are mostly the same list: written once, sent twice.
  const std::string x_norm = json_text(map.x_norm).text;
  out.key("x_norm");
  out.spliced(x_norm);
  out.key("y_norm");
  // Sizes are compared first so that memcmp stays inside both lists, and empty lists skip it
  // because their data() may be null. The comparison is by bits, so 0.0 and -0.0 count as
  // different and a reused text is exactly what y_norm would give.
  const bool same = map.y_norm.size() == map.x_norm.size() &&
                    (map.x_norm.empty() || std::memcmp(map.y_norm.data(), map.x_norm.data(),
                                                       map.x_norm.size() * sizeof(double)) == 0);
  if (same) {
    out.spliced(x_norm);
  } else {
    out.value(map.y_norm);
  }
  out.member("grid_size", map.grid_size);
  out.member("traced_grid_size", map.traced_grid_size);
  out.member("opd_rms", map.opd_rms);
  out.member("opd_pv", map.opd_pv);
  out.member("strehl", map.strehl);
  out.member("undersampled", map.undersampled);
  out.member("wavelength", map.wavelength);
  out.member("zernike_coefficients", map.zernike_coefficients);
  out.member("zernike_names", map.zernike_names);
  out.member("sag_mtf", map.sag_mtf);
  out.member("tan_mtf", map.tan_mtf);
  out.member("dl_mtf", map.dl_mtf);
  out.member("freq_cycles_mm", map.freq_cycles_mm);
  out.member("cutoff", map.cutoff);
  out.member("psf", map.psf);
  out.member("psf_size", map.psf_size);
  out.end_object();
}

void write_json(JsonWriter& out, const lumic::HuygensPsf& psf) {
  // Without spread mode, numbers() formats a list on the spot and keeps no span into the record.
  out.begin_object();
  out.member("psf", psf.psf);
  out.member("psf_size", psf.psf_size);
  out.member("pixel_size_um", psf.pixel_size_um);
  out.member("strehl", psf.strehl);
  out.member("undersampled", psf.undersampled);
  out.end_object();
}

void write_json(JsonWriter& out, const ThroughFocusResult& result) {
  out.begin_object();
  out.member("defocus_mm", result.defocus_mm);
  out.member("mtf_tangential", result.mtf_tangential);
  out.member("mtf_sagittal", result.mtf_sagittal);
  out.member("frequency", result.frequency);
  out.member("best_focus_t", result.best_focus_t);
  out.member("best_focus_s", result.best_focus_s);
  out.member("cutoff", result.cutoff);
  out.member("undersampled", result.undersampled);
  out.member("traced_grid_size", result.traced_grid_size);
  out.end_object();
}

void write_json(JsonWriter& out, const MtfCurve& curve) {
  out.begin_object();
  out.member("freq_cycles_mm", curve.freq_cycles_mm);
  out.member("tan_mtf", curve.tan_mtf);
  out.member("sag_mtf", curve.sag_mtf);
  out.member("dl_mtf", curve.dl_mtf);
  out.member("undersampled", curve.undersampled);
  out.member("traced_grid_size", curve.traced_grid_size);
  out.end_object();
}

JsonText to_json(const WavefrontMap& map) { return json_text(map); }
JsonText to_json(const lumic::HuygensPsf& psf) { return json_text(psf); }
JsonText to_json(const ThroughFocusResult& result) { return json_text(result); }
JsonText to_json(const MtfCurvesAnswer& answer) { return json_text(answer); }

}  // namespace kestrum
