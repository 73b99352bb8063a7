#pragma once
// How a glass is held in memory and how its refractive index is computed.
// Wavelengths are in micrometres throughout.
#include <cmath>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace lumic {

// The spectral lines used for nd and the Abbe number (µm).
inline constexpr double kLineD = 0.58756;
inline constexpr double kLineF = 0.48613;
inline constexpr double kLineC = 0.65627;

// The six-number dispersion every traced surface carries:
// n² = 1 + Σ Bi·λ²/(λ² − Ci), C in µm².
struct SellmeierCoeffs {
  double b1 = 0.0;
  double b2 = 0.0;
  double b3 = 0.0;
  double c1 = 0.0;
  double c2 = 0.0;
  double c3 = 0.0;

  friend bool operator==(const SellmeierCoeffs&, const SellmeierCoeffs&) = default;
};

// The one Sellmeier evaluation used by every caller (tracer, paraxial, Seidel).
// A term whose B is exactly 0 contributes nothing, so a one-term glass padded
// with (0, 1.0) terms stays finite at λ = 1 µm. Poles of non-zero terms are not
// guarded. No clamping: a non-positive n² yields NaN.
inline double sellmeier_index(const SellmeierCoeffs& s, double wavelength_um) noexcept {
  const double l = wavelength_um * wavelength_um;
  double n2 = 1.0;
  if (s.b1 != 0.0) n2 += s.b1 * l / (l - s.c1);
  if (s.b2 != 0.0) n2 += s.b2 * l / (l - s.c2);
  if (s.b3 != 0.0) n2 += s.b3 * l / (l - s.c3);
  return std::sqrt(n2);
}

// Catalogue dispersion formulas.
struct SellmeierFormula {
  // Pairs, as in the files: B1, C1, B2, C2, B3, C3.
  double b1 = 0.0, c1 = 0.0, b2 = 0.0, c2 = 0.0, b3 = 0.0, c3 = 0.0;
};

struct PowerSeriesTerm {
  double coefficient = 0.0;
  double power = 0.0;
};

// n² = A + Σ c·λ^p, λ itself (not squared) raised to the real power p.
struct PowerSeriesFormula {
  double a = 1.0;
  std::vector<PowerSeriesTerm> terms;
};

struct DispersionFormula {
  std::variant<SellmeierFormula, PowerSeriesFormula> value;
};

// One glass as the catalogue knows it.
struct GlassRecord {
  DispersionFormula formula;
  std::optional<double> nd;
  std::optional<double> vd;
  std::string name;
  std::string catalog;
  std::pair<double, double> wavelength_range{0.3, 2.5};
};

// n² of a record at λ by its own formula (may be ≤ 0 or NaN).
double glass_index_squared(const GlassRecord& record, double wavelength_um);

// Index of a record at λ µm: √n² when n² > 0, else 1.0.
double glass_index(const GlassRecord& record, double wavelength_um);

// The stored vd, else (nd − 1)/(nF − nC), 999.0 when |nF − nC| ≤ 1e-9.
double glass_abbe(const GlassRecord& record);

// Six-number form of any record; a power series becomes a one-term fit
// through its F and C indices.
SellmeierCoeffs glass_one_term(const GlassRecord& record);

// A Sellmeier record named `name`, catalog "builtin", nd and vd computed.
GlassRecord builtin_glass(const std::string& name, double b1, double c1, double b2, double c2,
                          double b3, double c3);

// The compiled-in glasses, matched after upper-casing and deleting blanks and
// hyphens: F2, SF2, N-BK7 (BK7/NBK7), SF11, SK16 (SK16/NSK16).
std::optional<GlassRecord> builtin_glass_lookup(const std::string& name);

}  // namespace lumic
