/*
 * Evaluates orthonormal Zernike terms and fits them to scattered OPD samples. One evaluator sums
 * the radial series for a single term in polar form, while the other writes the leading terms at
 * once from Cartesian polynomials. The fit uses the Cartesian one to fill a basis row per usable
 * sample, then solves the normal equations by elimination. Both evaluators must keep the order and
 * signs of ZERNIKE_NM, since coefficients are identified by position alone.
 */
#include "lumic/zernike.hpp"

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include <Eigen/Dense>
#include <algorithm>
#include <cmath>

namespace lumic {
namespace {

double factorial(int n) {
  double f = 1.0;
  for (int k = 2; k <= n; ++k) f *= k;
  return f;
}

}  // namespace

double zernike_term(unsigned j, double rho, double theta) {
  if (j < 1 || j > ZERNIKE_TERM_COUNT) return 0.0;
  const auto [n, m] = ZERNIKE_NM[j - 1];
  const int a = std::abs(m);
  if ((n - a) % 2 != 0) return 0.0;
  const int h = (n - a) / 2;
  double radial = 0.0;
  // For j = 4, (n, m) = (2, 0) and h = 1: s = 0 adds 2 rho^2 and s = 1 subtracts 1, giving 2 rho^2
  // - 1 before the sqrt(3) scale.
  for (int s = 0; s <= h; ++s) {
    const double sign = (s % 2 == 0) ? 1.0 : -1.0;
    const double coefficient =
        factorial(n - s) / (factorial(s) * factorial((n + a) / 2 - s) * factorial(h - s));
    radial += sign * coefficient * std::pow(rho, n - 2 * s);
  }
  // The extra factor 2 under the root offsets the mean of cos^2 or sin^2 over a turn, which is one
  // half.
  if (m > 0) return radial * std::sqrt(2.0 * (n + 1)) * std::cos(m * theta);
  // Uses a, not m: a negative multiplier would flip the sign of every sine term.
  if (m < 0) return radial * std::sqrt(2.0 * (n + 1)) * std::sin(a * theta);
  return radial * std::sqrt(static_cast<double>(n + 1));
}

void zernike_terms_at(double u, double v, std::size_t terms, double* out) {
  static const double s3 = std::sqrt(3.0), s5 = std::sqrt(5.0), s6 = std::sqrt(6.0),
                      s8 = std::sqrt(8.0), s10 = std::sqrt(10.0), s12 = std::sqrt(12.0);
  const double r2 = u * u + v * v;
  const double r4 = r2 * r2;
  const double uv2 = 2.0 * u * v;           // rho^2 sin 2theta
  const double u2v2 = u * u - v * v;        // rho^2 cos 2theta
  // The factor rho taken out here returns through u or v in the terms, so nothing is divided by
  // rho at the pupil centre.
  const double coma = 3.0 * r2 - 2.0;       // (3rho^3 - 2rho) / rho
  const double sec_astig = 4.0 * r2 - 3.0;  // (4rho^4 - 3rho^2) / rho^2
  const double sec_coma = 10.0 * r4 - 12.0 * r2 + 3.0;
  const double all[ZERNIKE_TERM_COUNT] = {
      1.0,
      2.0 * u,
      2.0 * v,
      s3 * (2.0 * r2 - 1.0),
      s6 * uv2,
      s6 * u2v2,
      s8 * coma * v,
      s8 * coma * u,
      s8 * (3.0 * u * u * v - v * v * v),
      s8 * (u * u * u - 3.0 * u * v * v),
      s5 * (6.0 * r4 - 6.0 * r2 + 1.0),
      s10 * sec_astig * uv2,
      s10 * sec_astig * u2v2,
      s10 * 2.0 * uv2 * u2v2,
      s10 * (u2v2 * u2v2 - uv2 * uv2),
      s12 * sec_coma * v,
      s12 * sec_coma * u,
  };
  const std::size_t count = terms < ZERNIKE_TERM_COUNT ? terms : ZERNIKE_TERM_COUNT;
  for (std::size_t j = 0; j < count; ++j) out[j] = all[j];
}

std::vector<double> zernike_fit(std::span<const double> opd, std::span<const double> u,
                                std::span<const double> v, std::size_t terms) {
  // Also keeps each row within the fixed buffer used below; a request for 20 terms returns 17
  // coefficients.
  terms = terms < ZERNIKE_TERM_COUNT ? terms : ZERNIKE_TERM_COUNT;
  std::vector<double> coefficients(terms, 0.0);
  if (terms == 0) return coefficients;
  const std::size_t samples = std::min({opd.size(), u.size(), v.size()});

  std::vector<std::size_t> usable;  // the fitted samples, in order
  usable.reserve(samples);
  // A NaN coordinate fails the radius comparison, so that sample is dropped too.
  for (std::size_t i = 0; i < samples; ++i)
    if (std::isfinite(opd[i]) && std::sqrt(u[i] * u[i] + v[i] * v[i]) <= 1.01) usable.push_back(i);
  const std::size_t points = usable.size();
  if (points < terms) return coefficients;

  // Basis matrix, one row per point (the rows filled in parallel), and the
  // normal equations G c = b.
  Eigen::MatrixXd basis(points, terms);
  Eigen::VectorXd values(points);
  // Each k belongs to one range, so tasks write separate rows and need no lock.
  tbb::parallel_for(tbb::blocked_range<std::size_t>(0, points, 512),
                    [&](const tbb::blocked_range<std::size_t>& range) {
                      double row[ZERNIKE_TERM_COUNT];
                      for (std::size_t k = range.begin(); k != range.end(); ++k) {
                        const std::size_t i = usable[k];
                        zernike_terms_at(u[i], v[i], terms, row);
                        for (std::size_t j = 0; j < terms; ++j) basis(k, j) = row[j];
                        values(k) = opd[i];
                      }
                    });
  const Eigen::Index n = static_cast<Eigen::Index>(terms);
  // The right-hand side rides along as the last column, so row swaps and eliminations apply to it
  // as well.
  Eigen::MatrixXd augmented(n, n + 1);
  augmented.leftCols(n).noalias() = basis.transpose() * basis;
  augmented.col(n).noalias() = basis.transpose() * values;

  // Gauss-Jordan with partial pivoting; a column whose pivot vanishes is
  // skipped rather than divided by.
  for (Eigen::Index c = 0; c < n; ++c) {
    Eigen::Index pivot = c;
    double best = std::abs(augmented(c, c));
    for (Eigen::Index r = c + 1; r < n; ++r) {
      if (std::abs(augmented(r, c)) > best) {
        pivot = r;
        best = std::abs(augmented(r, c));
      }
    }
    if (pivot != c) augmented.row(c).swap(augmented.row(pivot));
    const double q = augmented(c, c);
    if (std::abs(q) < 1e-14) continue;
    // Clearing rows above the pivot as well as below removes the need for back substitution. With
    // q = 4 and an entry of 2, f is 0.5 and the entry becomes 2 - 4 * 0.5 = 0.
    for (Eigen::Index r = 0; r < n; ++r) {
      if (r == c) continue;
      const double f = augmented(r, c) / q;
      for (Eigen::Index col = c; col <= n; ++col) augmented(r, col) -= augmented(c, col) * f;
    }
    for (Eigen::Index col = c; col <= n; ++col) augmented(c, col) /= q;
  }
  for (std::size_t i = 0; i < terms; ++i) coefficients[i] = augmented(static_cast<Eigen::Index>(i), n);
  return coefficients;
}

}  // namespace lumic
