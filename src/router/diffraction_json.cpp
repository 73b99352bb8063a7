#include "router/diffraction_json.hpp"

namespace kestrum {

Json to_json(const WavefrontMap& map) {
  Json out = Json::object();
  out["opd_grid"] = map.opd_grid;
  out["x_norm"] = map.x_norm;
  out["y_norm"] = map.y_norm;
  out["grid_size"] = map.grid_size;
  out["opd_rms"] = map.opd_rms;
  out["opd_pv"] = map.opd_pv;
  out["strehl"] = map.strehl;
  out["wavelength"] = map.wavelength;
  out["zernike_coefficients"] = map.zernike_coefficients;
  out["zernike_names"] = map.zernike_names;
  out["sag_mtf"] = map.sag_mtf;
  out["tan_mtf"] = map.tan_mtf;
  out["dl_mtf"] = map.dl_mtf;
  out["freq_cycles_mm"] = map.freq_cycles_mm;
  out["cutoff"] = map.cutoff;
  out["psf"] = map.psf;
  out["psf_size"] = map.psf_size;
  return out;
}

Json to_json(const lumic::HuygensPsf& psf) {
  Json out = Json::object();
  out["psf"] = psf.psf;
  out["psf_size"] = psf.psf_size;
  out["pixel_size_um"] = psf.pixel_size_um;
  out["strehl"] = psf.strehl;
  return out;
}

Json to_json(const ThroughFocusResult& result) {
  Json out = Json::object();
  out["defocus_mm"] = result.defocus_mm;
  out["mtf_tangential"] = result.mtf_tangential;
  out["mtf_sagittal"] = result.mtf_sagittal;
  out["frequency"] = result.frequency;
  out["best_focus_t"] = result.best_focus_t;
  out["best_focus_s"] = result.best_focus_s;
  out["cutoff"] = result.cutoff;
  return out;
}

Json to_json(const MtfCurve& curve) {
  Json out = Json::object();
  out["freq_cycles_mm"] = curve.freq_cycles_mm;
  out["tan_mtf"] = curve.tan_mtf;
  out["sag_mtf"] = curve.sag_mtf;
  out["dl_mtf"] = curve.dl_mtf;
  return out;
}

Json to_json(const MtfCurvesAnswer& answer) {
  Json out = Json::array();
  for (const auto& slot : answer) {
    Json curves = Json::array();
    for (const auto& curve : slot) curves.push_back(to_json(curve));
    out.push_back(std::move(curves));
  }
  return out;
}

}  // namespace kestrum
