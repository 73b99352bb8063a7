#pragma once
// Coating materials (measured n + ik tables read from NumPy files) and the
// thin-film calculator: reflectance and transmittance of a layer stack at
// normal incidence from air.
#include <filesystem>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "lumic/material_result.hpp"

namespace lumic {

// One material table; wavelengths in µm inside the engine.
struct MaterialNk {
  std::string name;
  std::vector<double> wl;
  std::vector<double> n;
  std::vector<double> k;

  friend bool operator==(const MaterialNk&, const MaterialNk&) = default;
};

// Turns the bytes of a .npy file (float32, shape (3, N): wavelengths, n, k)
// into a table named `name`, or the reason it cannot.
MaterialResult<MaterialNk> parse_npy_material(std::string_view bytes, const std::string& name);

// The "invalid material name: ..." text when `name` could leave the folder
// (a slash, a backslash, a NUL byte or a drive prefix); empty when it is safe.
std::string material_name_problem(std::string_view name);

// The materials of one folder, each file read once and then served from a
// cache that is never refreshed.
class CoatingLibrary {
 public:
  explicit CoatingLibrary(std::filesystem::path folder) : folder_(std::move(folder)) {}

  MaterialResult<MaterialNk> load_material_nk(const std::string& name);

  // Stems of the folder's *.npy entries, sorted bytewise; [] when unreadable.
  std::vector<std::string> list_materials() const;

  const std::filesystem::path& folder() const { return folder_; }

 private:
  std::filesystem::path folder_;
  std::mutex lock_;  // held only around look-up and insertion
  std::unordered_map<std::string, MaterialNk> cache_;
};

// The process-wide library on the coatings folder fixed at build time.
CoatingLibrary& coating_library();

// The same as coating_library().load_material_nk(name).
MaterialResult<MaterialNk> load_material_nk(const std::string& name);

// One layer of a stack, outermost first.
struct JsCoatingLayer {
  std::string material;
  double thickness_nm = 0.0;
};

// Piecewise-linear with constant ends; 1.0 for an empty table; NaN for NaN.
double interp_table(double x, const std::vector<double>& xs, const std::vector<double>& ys);

struct LayerSample {
  double n = 1.0;
  double k = 0.0;
  double thickness_nm = 0.0;
};

// Each layer's n, k (interpolated at λ µm) and thickness, in layer order.
std::vector<LayerSample> layer_indices_at(const std::vector<JsCoatingLayer>& layers,
                                          const std::vector<MaterialNk>& materials, double wavelength_um);

// Loads every layer's material in order; the first failure decides the text.
MaterialResult<std::vector<MaterialNk>> load_layer_materials(CoatingLibrary& library,
                                                             const std::vector<JsCoatingLayer>& layers);

// The spectrum's wavelengths: nPoints limited to 10..500, evenly from min to max.
std::vector<double> coating_wavelength_grid(double wl_min_nm, double wl_max_nm, std::uint64_t n_points);

struct CoatingSpectrum {
  std::vector<double> r;
  std::vector<double> t;
};

// R and T of the stack on a substrate of real index n_substrate, at each
// wavelength (nm), by the characteristic-matrix method.
MaterialResult<CoatingSpectrum> coating_tmm(CoatingLibrary& library, const std::vector<JsCoatingLayer>& layers,
                                           const std::vector<double>& wavelengths_nm, double n_substrate);

// Its work, in crossings of a plain sphere (see run/run_control.hpp),
// measured on one core: a layer's characteristic matrix at one wavelength
// costs about twenty.
inline double coating_tmm_work(std::size_t layers, std::size_t wavelengths) {
  return 20.0 * static_cast<double>(layers) * static_cast<double>(wavelengths);
}

// The same with the tables already loaded (one per layer).
CoatingSpectrum coating_tmm_with(const std::vector<JsCoatingLayer>& layers, const std::vector<MaterialNk>& materials,
                                 const std::vector<double>& wavelengths_nm, double n_substrate);

}  // namespace lumic
