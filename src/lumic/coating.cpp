/*
 * Computes the reflectance and transmittance of thin-film stacks from n, k tables kept on disk.
 * CoatingLibrary loads each table by name and caches it, and load_layer_materials gathers one per
 * layer. For each wavelength, coating_tmm_with then has the tables interpolated into LayerSample
 * values and passes these to spectrum_at, which multiplies the layer matrices. Layers and
 * materials are matched by position, so the two vectors must keep the same order. The cache is the
 * only changing state shared between calls, and the library's mutex guards it.
 */
#include "lumic/coating.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <complex>
#include <system_error>

#include "lumic/glass_dir.hpp"
#include "lumic/math_constants.hpp"
#include "lumic/regular_file.hpp"
#include "lumic/unicode_upper.hpp"

namespace lumic {
namespace {

MaterialResult<std::string> read_bytes(const std::filesystem::path& path) {
  auto bytes = read_regular_file(path);
  if (!bytes) return material_error("read " + path.string() + ": " + bytes.error());
  return bytes;
}

using Complex = std::complex<double>;

// p / q by p·conj(q)/|q|², and 0 when |q|² is vanishingly small.
Complex safe_divide(Complex p, Complex q) {
  const double q2 = std::norm(q);
  if (q2 < 1e-300) return Complex(0.0, 0.0);
  return p * std::conj(q) / q2;
}

struct Matrix2 {
  Complex a, b, c, d;  // [[a, b], [c, d]]
};

Matrix2 multiply(const Matrix2& x, const Matrix2& y) {
  return {x.a * y.a + x.b * y.c, x.a * y.b + x.b * y.d, x.c * y.a + x.d * y.c, x.c * y.b + x.d * y.d};
}

constexpr double kFourPi = 12.566370614359172;

// At most `hi`, then at least `lo`; NaN takes the first limit's value.
double limit_high_then_low(double v, double lo, double hi) {
  if (!(v <= hi)) v = hi;
  if (!(v >= lo)) v = lo;
  return v;
}

// At least `lo` (NaN gives `lo`), at most `hi`, and again at least `lo`.
double limit_low_high_low(double v, double lo, double hi) {
  if (!(v >= lo)) v = lo;
  if (!(v <= hi)) v = hi;
  if (!(v >= lo)) v = lo;
  return v;
}

// Forms (b, c) = M·(1, n_substrate) from the stack matrix M, then R = |(b − c)/(b + c)|² with
// air's index 1 on the incident side. An empty stack leaves M as the identity: for a substrate of
// 1.5, b = 1 and c = 1.5, so R = (0.5/2.5)² = 0.04 and T = 0.96.
std::pair<double, double> spectrum_at(const std::vector<LayerSample>& samples, double wavelength_nm,
                                      double n_substrate) {
  const Complex i(0.0, 1.0);
  Matrix2 m{1.0, 0.0, 0.0, 1.0};
  bool absorbing = false;
  double absorption = 0.0;
  for (const LayerSample& s : samples) {
    const Complex index(s.n, s.k);
    const Complex phase = index * kTwoPi * s.thickness_nm / wavelength_nm;
    const Complex cos_phase = std::cos(phase);
    const Complex sin_phase = std::sin(phase);
    // The minus signs go with an index written n + ik. A layer with n = 1.38, k = 0 and 100 nm at
    // 552 nm has phase π/2, so the diagonal vanishes; on a substrate of 1.5 that gives b ≈
    // −1.087i, c = −1.38i and R ≈ 0.014.
    const Matrix2 layer{cos_phase, safe_divide(-i * sin_phase, index), -i * index * sin_phase, cos_phase};
    // Matrix products do not commute: multiplying on the right keeps the outermost layer leftmost,
    // as the stack order requires.
    m = multiply(m, layer);
    if (std::abs(s.k) > 1e-6) absorbing = true;
    absorption += kFourPi * s.k * s.thickness_nm / wavelength_nm;
  }
  const Complex b = m.a + m.b * n_substrate;
  const Complex c = m.c + m.d * n_substrate;
  double r = 0.0;
  // The negated test lets NaN through to the limiter, which turns it into R = 1 and hence T = 0; a
  // vanishing b + c keeps R = 0.
  if (!(std::norm(b + c) < 1e-30)) {
    r = limit_high_then_low(std::norm(safe_divide(b - c, b + c)), 0.0, 1.0);
  }
  double t = 0.0;
  if (absorbing) {
    // T is not taken from the matrix here: the light not reflected is damped by the summed 4πkd/λ
    // of one pass. With k = 0.01, 100 nm and 500 nm the sum is about 0.025, a factor of about
    // 0.975.
    t = limit_low_high_low((1.0 - r) * std::exp(-absorption), 0.0, 1.0);
  } else {
    t = limit_low_high_low(1.0 - r, 0.0, 1.0);
  }
  return {r, t};
}

}  // namespace

// The lock is released while the file is read and parsed, so a slow disk does not block other
// look-ups. Two threads missing the same name may both read it, and the later insertion replaces
// the earlier. Failures are returned before the insertion, so a failed name is tried again on the
// next call.
MaterialResult<MaterialNk> CoatingLibrary::load_material_nk(const std::string& name) {
  {
    std::lock_guard lock(lock_);
    const auto it = cache_.find(name);
    if (it != cache_.end()) return it->second;
  }
  if (std::string problem = material_name_problem(name); !problem.empty()) return material_error(problem);
  const auto bytes = read_bytes(folder_ / (name + ".npy"));
  if (!bytes) return material_error(bytes.error());
  auto table = parse_npy_material(bytes.value(), name);
  if (!table) return table;
  MaterialNk copy = table.value();
  {
    std::lock_guard lock(lock_);
    cache_.insert_or_assign(name, std::move(copy));
  }
  return table;
}

std::vector<std::string> CoatingLibrary::list_materials() const {
  std::vector<std::string> names;
  std::error_code ec;
  std::filesystem::directory_iterator it(folder_, ec);
  if (ec) return names;
  for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const std::string file_name = it->path().filename().string();
    const auto dot = file_name.rfind('.');
    // A leading dot starts a hidden name, not an extension.
    if (dot == std::string::npos || dot == 0) continue;
    if (file_name.compare(dot + 1, std::string::npos, "npy") != 0) continue;
    std::string stem = file_name.substr(0, dot);
    if (!is_valid_utf8(stem)) continue;
    names.push_back(std::move(stem));
  }
  std::sort(names.begin(), names.end());
  return names;
}

CoatingLibrary& coating_library() {
  static CoatingLibrary library{std::filesystem::path(coatings_dir())};
  return library;
}

MaterialResult<MaterialNk> load_material_nk(const std::string& name) { return coating_library().load_material_nk(name); }

// Uses the common length of both vectors. In {0.4, 0.5, 0.6}, x = 0.55 ends the search at b = 2
// and yields the midpoint of ys[1] and ys[2].
double interp_table(double x, const std::vector<double>& xs, const std::vector<double>& ys) {
  const std::size_t n = std::min(xs.size(), ys.size());
  if (n == 0) return 1.0;
  if (std::isnan(x)) return x;
  if (x <= xs[0]) return ys[0];
  if (x >= xs[n - 1]) return ys[n - 1];
  // First b in [1, n-1] with xs[b] > x; xs[n-1] > x holds here, so b stays
  // inside the table even when the wavelengths do not ascend.
  std::size_t lo = 1;
  std::size_t hi = n - 1;
  // Throughout the loop xs[hi] > x and xs[lo − 1] ≤ x hold for tables without NaN, so the divisor
  // below is positive even with repeated wavelengths.
  while (lo < hi) {
    const std::size_t mid = lo + (hi - lo) / 2;
    if (xs[mid] > x) {
      hi = mid;
    } else {
      lo = mid + 1;
    }
  }
  const std::size_t b = lo;
  return ys[b - 1] + (ys[b] - ys[b - 1]) * (x - xs[b - 1]) / (xs[b] - xs[b - 1]);
}

std::vector<LayerSample> layer_indices_at(const std::vector<JsCoatingLayer>& layers,
                                          const std::vector<MaterialNk>& materials, double wavelength_um) {
  std::vector<LayerSample> samples;
  samples.reserve(layers.size());
  for (std::size_t j = 0; j < layers.size() && j < materials.size(); ++j) {
    const MaterialNk& m = materials[j];
    samples.push_back(LayerSample{interp_table(wavelength_um, m.wl, m.n), interp_table(wavelength_um, m.wl, m.k),
                                  layers[j].thickness_nm});
  }
  return samples;
}

MaterialResult<std::vector<MaterialNk>> load_layer_materials(CoatingLibrary& library,
                                                             const std::vector<JsCoatingLayer>& layers) {
  std::vector<MaterialNk> materials;
  materials.reserve(layers.size());
  for (const JsCoatingLayer& layer : layers) {
    auto table = library.load_material_nk(layer.material);
    if (!table) return material_error(table.error());
    materials.push_back(std::move(table).value());
  }
  return materials;
}

std::vector<double> coating_wavelength_grid(double wl_min_nm, double wl_max_nm, std::uint64_t n_points) {
  // At least 10 points also keeps the divisor n − 1 away from zero. From 400 to 700 nm with 31
  // points the step is 300/30 = 10 nm.
  const std::uint64_t n = std::clamp<std::uint64_t>(n_points, 10, 500);
  std::vector<double> grid;
  grid.reserve(n);
  const double span = wl_max_nm - wl_min_nm;
  for (std::uint64_t i = 0; i < n; ++i) {
    grid.push_back(static_cast<double>(i) * span / static_cast<double>(n - 1) + wl_min_nm);
  }
  return grid;
}

CoatingSpectrum coating_tmm_with(const std::vector<JsCoatingLayer>& layers, const std::vector<MaterialNk>& materials,
                                 const std::vector<double>& wavelengths_nm, double n_substrate) {
  CoatingSpectrum spectrum;
  spectrum.r.reserve(wavelengths_nm.size());
  spectrum.t.reserve(wavelengths_nm.size());
  for (double wavelength_nm : wavelengths_nm) {
    // Tables are indexed in µm, hence the division; spectrum_at keeps nm because thicknesses are
    // in nm and only their ratio matters.
    const auto samples = layer_indices_at(layers, materials, wavelength_nm / 1000.0);
    const auto [r, t] = spectrum_at(samples, wavelength_nm, n_substrate);
    spectrum.r.push_back(r);
    spectrum.t.push_back(t);
  }
  return spectrum;
}

MaterialResult<CoatingSpectrum> coating_tmm(CoatingLibrary& library, const std::vector<JsCoatingLayer>& layers,
                                           const std::vector<double>& wavelengths_nm, double n_substrate) {
  auto materials = load_layer_materials(library, layers);
  if (!materials) return material_error(materials.error());
  return coating_tmm_with(layers, materials.value(), wavelengths_nm, n_substrate);
}

}  // namespace lumic
