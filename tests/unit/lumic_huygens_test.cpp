/*
 * Checks huygens_psf_direct against Airy pattern figures, the FFT PSF and a brute-force sum over
 * pupil points. Most tests build a square OPD grid in waves with pupil_grid, run the transform and
 * inspect the flat, row-major PSF, whose optical centre is pixel (side/2, side/2). The later tests
 * cover pupils with no light, lists that are too short, and different worker counts, where results
 * must match exactly.
 */
#include <gtest/gtest.h>
#include <oneapi/tbb/task_arena.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <limits>
#include <numeric>
#include <vector>

#include "fixtures_diffraction.hpp"
#include "lumic/huygens.hpp"
#include "lumic/psf_mtf.hpp"

namespace lumic {
namespace lumic_huygens_test {

const double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kLambda = 0.5876;

using fixtures::pupil_grid;

// Gives a flat index, row * side + column, so the centre of a 64 x 64 PSF is 32 * 64 + 32 = 2080.
// Ties go to the first maximum.
std::size_t argmax(const std::vector<double>& values) {
  return std::max_element(values.begin(), values.end()) - values.begin();
}

TEST(HuygensPsf, PerfectPupilGivesTheAiryPattern) {
  const auto opd = pupil_grid(64, [](double, double) { return 0.0; });
  const HuygensPsf r = huygens_psf_direct(opd, 64, 64, 5.0, 100.0, kLambda);
  ASSERT_EQ(r.psf_size, 64u);
  EXPECT_NEAR(r.strehl, 1.0, 1e-12);
  EXPECT_NEAR(std::accumulate(r.psf.begin(), r.psf.end(), 0.0), 1.0, 1e-12);
  EXPECT_EQ(argmax(r.psf), 32u * 64 + 32);
  // One pixel covers 1/16 of (lambda F#)^2, so an ideal Airy peak holds pi/4/16 = 0.0491 of the
  // energy; normalising over the finite window lifts this to about 0.0500.
  EXPECT_NEAR(r.psf[32 * 64 + 32], 0.0500, 0.0008);
  EXPECT_NEAR(r.pixel_size_um, 0.7345, 1e-4);
  // Pixels of lambda F# / 4: the first Airy zero, 1.22 lambda F#, lies at 4.88 px.
  const double peak = r.psf[32 * 64 + 32];
  // Four pixels are one lambda F#, where the Airy pattern is (2 J1(pi)/pi)^2 = 0.033 of its peak.
  for (int offset : {-4, 4}) EXPECT_NEAR(r.psf[32 * 64 + 32 + offset] / peak, 0.033, 0.002);
  for (int offset : {-5, 5}) EXPECT_LT(r.psf[32 * 64 + 32 + offset] / peak, 0.002);
  for (int offset : {-4, 4}) EXPECT_NEAR(r.psf[(32 + offset) * 64 + 32] / peak, 0.033, 0.002);
  EXPECT_NEAR(huygens_psf_direct(opd, 64, 64, 8.0, 100.0, kLambda).pixel_size_um, 1.1752, 1e-4);
}

TEST(HuygensPsf, DefocusLowersStrehlAndAConstantChangesNothing) {
  const auto defocus = pupil_grid(64, [](double u, double v) { return 0.25 * (u * u + v * v); });
  // Continuous pupil: sinc^2(pi / 4) = 0.8106.
  EXPECT_NEAR(huygens_psf_direct(defocus, 64, 64, 5.0, 100.0, kLambda).strehl, 0.813, 0.003);
  const auto zero = pupil_grid(32, [](double, double) { return 0.0; });
  const auto piston = pupil_grid(32, [](double, double) { return 0.37; });
  const auto a = huygens_psf_direct(zero, 32, 32, 5.0, 100.0, kLambda);
  // A constant OPD multiplies the whole field by one unit phasor, which vanishes in the squared
  // modulus, so only rounding may differ.
  const auto b = huygens_psf_direct(piston, 32, 32, 5.0, 100.0, kLambda);
  EXPECT_NEAR(a.strehl, b.strehl, 1e-12);
  for (std::size_t i = 0; i < a.psf.size(); ++i) EXPECT_NEAR(a.psf[i], b.psf[i], 1e-14);
}

TEST(HuygensPsf, TiltShiftsThePeakLikeTheFftPsf) {
  // One wave of tilt along pupil y (two waves edge to edge) moves the image by
  // 2 lambda F#: 8 Huygens pixels of lambda F# / 4, where every wavelet is in
  // phase again; the FFT PSF (pixels of lambda F# 63/256) lands on row 24 too.
  const auto tilt = pupil_grid(64, [](double, double v) { return v; });
  const auto huygens = huygens_psf_direct(tilt, 64, 64, 5.0, 100.0, kLambda);
  EXPECT_EQ(argmax(huygens.psf), 24u * 64 + 32);
  // The peak has left the centre pixel, so a Strehl ratio read at the centre would fail here.
  EXPECT_NEAR(huygens.strehl, 1.0, 1e-9);
  const auto fft = psf_mtf_from_opd(tilt, 64, 4, 5.0, kLambda);
  EXPECT_EQ(argmax(fft.psf), 24u * 64 + 32);
  // Half a wave with the opposite sign moves the peak 4 pixels the other way, to column 36.
  const auto tilt_x = pupil_grid(64, [](double u, double) { return -0.5 * u; });
  EXPECT_EQ(argmax(huygens_psf_direct(tilt_x, 64, 64, 5.0, 100.0, kLambda).psf), 32u * 64 + 36);
}

// The defining sum over pupil points, in point order, for comparison.
std::vector<double> reference_sum(const std::vector<double>& opd, std::size_t n, std::size_t side,
                                  double fno, double efl, double lambda_um) {
  // Lengths are in mm. The slope u * a / efl reduces to u / (2 fno), so efl cancels out.
  const double lambda = lambda_um * 0.001, a = efl / (2 * fno), pixel = fno * lambda * 0.25;
  std::vector<double> w, alpha, beta;
  for (std::size_t r = 0; r < n; ++r)
    for (std::size_t c = 0; c < n; ++c) {
      const double u = 2.0 * c / (n - 1.0) - 1.0, v = 2.0 * r / (n - 1.0) - 1.0;
      // The margin above 1 keeps rim points that rounding pushes just outside the disc. The three
      // lists grow together, so index j means the same point in each.
      if (u * u + v * v > 1.000001 || !std::isfinite(opd[r * n + c])) continue;
      w.push_back(opd[r * n + c]);
      alpha.push_back(u * a / efl);
      beta.push_back(v * a / efl);
    }
  // With this sign, an OPD of v is cancelled at y = -2 lambda F#, which is 8 pixels before the
  // centre row.
  const double k = -2 * M_PI / lambda;
  std::vector<double> intensity(side * side);
  for (std::size_t row = 0; row < side; ++row) {
    const double y = (row - side * 0.5) * pixel;
    const auto psi = huygens_row_phase(k, y, beta);
    for (std::size_t q = 0; q < side; ++q) {
      const double x = (q - side * 0.5) * pixel;
      double re = 0, im = 0;
      for (std::size_t j = 0; j < w.size(); ++j) {
        const double theta = x * k * alpha[j] - 2 * M_PI * w[j] + psi[j];
        re += std::cos(theta);
        im += std::sin(theta);
      }
      intensity[row * side + q] = re * re + im * im;
    }
  }
  return intensity;
}

TEST(HuygensPsf, FactoredSumAgreesWithTheDirectSum) {
  const std::size_t n = 20, side = 40;
  const auto opd = pupil_grid(n, [](double u, double v) {
    return 0.3 * v * (u * u + v * v) + 0.2 * u * u - 0.1 * v + 0.05 * u * v;
  });
  const auto reference = reference_sum(opd, n, side, 4.0, 80.0, 0.55);
  const double total = std::accumulate(reference.begin(), reference.end(), 0.0);
  const double peak = *std::max_element(reference.begin(), reference.end());
  const auto r = huygens_psf_direct(opd, n, side, 4.0, 80.0, 0.55);
  // The PSF sums to 1, so total restores the reference scale. The tolerance follows the peak
  // because relative error means little in near-dark pixels.
  for (std::size_t i = 0; i < reference.size(); ++i)
    ASSERT_NEAR(r.psf[i] * total, reference[i], 1e-9 * peak) << i;
}

TEST(HuygensPsf, DarkOrShortGridsAndThreadCount) {
  const std::vector<double> dark(64, kNaN);
  const auto none = huygens_psf_direct(dark, 8, 8, 8.0, 50.0, kLambda);
  // Zero total energy must yield zeros; a 0/0 would give NaN and fail the comparison.
  EXPECT_EQ(none.psf, std::vector<double>(64, 0.0));
  EXPECT_EQ(none.strehl, 0.0);
  EXPECT_NEAR(none.pixel_size_um, 1.1752, 1e-4);

  // A list shorter than N^2 is never read past its end: the rest is dark.
  const auto full = pupil_grid(16, [](double u, double) { return 0.1 * u; });
  // 100 values fill six rows of 16 and four points of the seventh.
  std::vector<double> short_list(full.begin(), full.begin() + 100);
  auto padded = short_list;
  padded.resize(256, kNaN);
  EXPECT_EQ(huygens_psf_direct(short_list, 16, 16, 5.0, 50.0, kLambda).psf,
            huygens_psf_direct(padded, 16, 16, 5.0, 50.0, kLambda).psf);

  // Bit-identical with 1 and 8 worker threads.
  const auto opd = pupil_grid(64, [](double u, double v) { return 0.4 * u * v + 0.3 * v * v * v; });
  HuygensPsf one, eight;
  // Floating-point sums depend on order, so exact equality requires a summation order that ignores
  // how work is split.
  tbb::task_arena(1).execute([&] { one = huygens_psf_direct(opd, 64, 128, 5.0, 100.0, kLambda); });
  tbb::task_arena(8).execute([&] { eight = huygens_psf_direct(opd, 64, 128, 5.0, 100.0, kLambda); });
  EXPECT_EQ(one.psf, eight.psf);
  EXPECT_EQ(one.strehl, eight.strehl);
}

}  // namespace
}  // namespace lumic
