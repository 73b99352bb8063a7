/*
 * Evaluates a glass record's dispersion formula and reduces any record to the six coefficients of
 * SellmeierCoeffs. Each public function visits the formula variant directly or through
 * glass_index_squared, and glass_index turns n² into an index that falls back to 1.0. Abbe numbers
 * and the one-term fit are built on indices at the F, d and C lines.
 */
#include "lumic/dispersion.hpp"

#include <algorithm>
#include <cmath>

namespace lumic {
namespace {

// Merges several lambdas into one visitor; std::visit then fails to compile if an alternative of
// the variant has no matching lambda.
template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

double sellmeier_pairs_squared(const SellmeierFormula& f, double wavelength_um) {
  const double l = wavelength_um * wavelength_um;
  return 1.0 + f.b1 * l / (l - f.c1) + f.b2 * l / (l - f.c2) + f.b3 * l / (l - f.c3);
}

double power_series_squared(const PowerSeriesFormula& f, double wavelength_um) {
  double n2 = f.a;
  for (const auto& term : f.terms) n2 += term.coefficient * std::pow(wavelength_um, term.power);
  return n2;
}

// √n² where n² is positive; 1.0 otherwise (NaN included).
double index_from_squared(double n2) { return n2 > 0.0 ? std::sqrt(n2) : 1.0; }

double abbe_from_indices(double nd, double nf, double nc) {
  const double spread = nf - nc;
  // The negated comparison sends a NaN spread to 999.0 too. For nd = 1.5, nF = 1.506 and nC =
  // 1.496 the result is 0.5/0.01 = 50.
  if (!(std::abs(spread) > 1e-9)) return 999.0;
  return (nd - 1.0) / spread;
}

SellmeierCoeffs one_term_fit(const PowerSeriesFormula& f) {
  const double nf = index_from_squared(power_series_squared(f, kLineF));
  const double nc = index_from_squared(power_series_squared(f, kLineC));
  const double yf = nf * nf - 1.0;
  const double yc = nc * nc - 1.0;
  const double lf = kLineF * kLineF;
  const double lc = kLineC * kLineC;
  const double h = lc * yf - lf * yc;
  double b = 0.0;
  double c = 1e-10;
  if (std::abs(h) > 1e-12) {
    c = (yf - yc) * lf * lc / h;
    // Uses c before its floor is applied; once either floor acts, the curve need no longer pass
    // through both points.
    b = (lc - c) * yc / lc;
    // std::max keeps the floor when the value is NaN only with the floor first
    // and the value second; spell it out instead.
    if (!(b >= 0.1)) b = 0.1;
    if (!(c >= 1e-10)) c = 1e-10;
  } else {
    const double nd = index_from_squared(power_series_squared(f, kLineD));
    b = nd * nd - 1.0;
    c = 1e-10;
  }
  return SellmeierCoeffs{b, 0.0, 0.0, c, 1.0, 1.0};
}

}  // namespace

double glass_index_squared(const GlassRecord& record, double wavelength_um) {
  return std::visit(Overloaded{
                        [&](const SellmeierFormula& f) { return sellmeier_pairs_squared(f, wavelength_um); },
                        [&](const PowerSeriesFormula& f) { return power_series_squared(f, wavelength_um); },
                    },
                    record.formula.value);
}

double glass_index(const GlassRecord& record, double wavelength_um) {
  return index_from_squared(glass_index_squared(record, wavelength_um));
}

double glass_abbe(const GlassRecord& record) {
  if (record.vd) return *record.vd;
  return abbe_from_indices(glass_index(record, kLineD), glass_index(record, kLineF),
                           glass_index(record, kLineC));
}

SellmeierCoeffs glass_one_term(const GlassRecord& record) {
  return std::visit(Overloaded{
                        [](const SellmeierFormula& f) {
                          // The record stores B, C pairs while SellmeierCoeffs lists all B first,
                          // so the fields must be reordered here.
                          return SellmeierCoeffs{f.b1, f.b2, f.b3, f.c1, f.c2, f.c3};
                        },
                        [](const PowerSeriesFormula& f) { return one_term_fit(f); },
                    },
                    record.formula.value);
}

GlassRecord builtin_glass(const std::string& name, double b1, double c1, double b2, double c2,
                          double b3, double c3) {
  GlassRecord record;
  // The formula must be set before the glass_index calls below, which read it from the record.
  record.formula.value = SellmeierFormula{b1, c1, b2, c2, b3, c3};
  record.name = name;
  record.catalog = "builtin";
  record.wavelength_range = {0.3, 2.5};
  const double nd = glass_index(record, kLineD);
  record.nd = nd;
  record.vd = abbe_from_indices(nd, glass_index(record, kLineF), glass_index(record, kLineC));
  return record;
}

}  // namespace lumic
