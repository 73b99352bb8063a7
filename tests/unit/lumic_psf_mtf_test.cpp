#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <limits>
#include <numeric>
#include <thread>
#include <vector>

#include "fixtures_diffraction.hpp"
#include "lumic/psf_mtf.hpp"

namespace lumic {
namespace lumic_psf_mtf_test {

const double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kLambda = 0.5876;

using fixtures::pupil_grid;

// Closed form of the incoherent MTF of a circular pupil, nu / cut-off = x.
double circular_mtf(double x) {
  const double phi = std::acos(x);
  return 2.0 / M_PI * (phi - std::cos(phi) * std::sin(phi));
}

TEST(Fft2d, MatchesTheDefiningSumInBothDirectionsUnscaled) {
  const std::size_t m = 6;
  std::vector<Complex> data(m * m);
  for (std::size_t i = 0; i < m * m; ++i) data[i] = Complex(std::sin(1.3 * i), std::cos(0.7 * i * i));
  for (bool forward : {true, false}) {
    std::vector<Complex> expected(m * m);
    const double sign = forward ? -1.0 : 1.0;
    for (std::size_t a = 0; a < m; ++a)
      for (std::size_t b = 0; b < m; ++b)
        for (std::size_t r = 0; r < m; ++r)
          for (std::size_t c = 0; c < m; ++c)
            expected[a * m + b] += data[r * m + c] *
                                   std::polar(1.0, sign * 2 * M_PI * double(a * r + b * c) / m);
    auto actual = data;
    fft2d(actual, m, forward);
    for (std::size_t i = 0; i < m * m; ++i) EXPECT_NEAR(std::abs(actual[i] - expected[i]), 0.0, 1e-11);
  }
}

TEST(Fftshift, MovesTheOriginToTheCentre) {
  std::vector<double> four(16, 0.0);
  four[0] = 1.0;
  four[15] = 2.0;
  const auto shifted4 = fftshift(four, 4);
  EXPECT_EQ(shifted4[2 * 4 + 2], 1.0);
  EXPECT_EQ(shifted4[1 * 4 + 1], 2.0);
  std::vector<double> three(9, 0.0);
  three[0] = 1.0;
  three[8] = 2.0;
  const auto shifted3 = fftshift(three, 3);
  EXPECT_EQ(shifted3[1 * 3 + 1], 1.0);
  EXPECT_EQ(shifted3[0], 2.0);
}

TEST(PsfMtf, PerfectPupilMatchesTheCircularPupilClosedForm) {
  const auto opd = pupil_grid(64, [](double, double) { return 0.0; });
  const PsfMtf r = psf_mtf_from_opd(opd, 64, 4, 5.0, kLambda);
  ASSERT_EQ(r.psf_size, 64u);
  ASSERT_EQ(r.psf.size(), 4096u);
  ASSERT_EQ(r.mtf_x.size(), 65u);
  // Parseval: the peak of the normalised PSF is P / M^2.
  EXPECT_NEAR(r.psf[32 * 64 + 32], 3096.0 / 65536.0, 1e-12);
  EXPECT_EQ(std::max_element(r.psf.begin(), r.psf.end()) - r.psf.begin(), 32 * 64 + 32);
  EXPECT_NEAR(std::accumulate(r.psf.begin(), r.psf.end(), 0.0), 0.977, 0.003);
  EXPECT_NEAR(r.cutoff, 340.368, 1e-3);
  EXPECT_NEAR(r.freq_cycles_mm[1], 5.3182, 1e-4);
  EXPECT_NEAR(r.freq_cycles_mm[64], r.cutoff, 1e-9);
  EXPECT_EQ(r.mtf_x[0], 1.0);
  EXPECT_EQ(r.mtf_y[0], 1.0);
  for (std::size_t k : {16u, 32u, 48u}) {
    const double dl = circular_mtf(k / 64.0);
    EXPECT_NEAR(r.dl_mtf[k], dl, 1e-12);
    EXPECT_NEAR(r.mtf_x[k], dl, 0.004) << k;
    EXPECT_NEAR(r.mtf_y[k], dl, 0.004) << k;
  }
  EXPECT_NEAR(r.dl_mtf[16], 0.6850, 1e-4);
  EXPECT_NEAR(r.dl_mtf[32], 0.3910, 1e-4);
  EXPECT_NEAR(r.dl_mtf[48], 0.1443, 1e-4);
  EXPECT_EQ(r.dl_mtf[64], 0.0);
  EXPECT_NEAR(r.mtf_x[64], 0.0, 1e-6);
}

TEST(PsfMtf, CylindricalDefocusLowersOnlyTheTangentialCurve) {
  // 0.25 v^2 waves: the OTF along y frequencies falls, along x it stays perfect.
  const auto opd = pupil_grid(64, [](double, double v) { return 0.25 * v * v; });
  const PsfMtf r = psf_mtf_from_opd(opd, 64, 4, 5.0, kLambda);
  for (std::size_t k : {16u, 32u, 48u}) EXPECT_NEAR(r.mtf_x[k], circular_mtf(k / 64.0), 0.004);
  EXPECT_NEAR(r.mtf_y[16], 0.5759, 0.006);
  EXPECT_NEAR(r.mtf_y[32], 0.2875, 0.006);
}

TEST(PsfMtf, TiltMovesThePsfTowardsNegativeY) {
  // One wave of tilt along pupil y shifts the spot by lambda F#, 8.127 pixels.
  const auto opd = pupil_grid(64, [](double, double v) { return v; });
  const PsfMtf r = psf_mtf_from_opd(opd, 64, 4, 5.0, kLambda);
  const auto peak = std::max_element(r.psf.begin(), r.psf.end()) - r.psf.begin();
  EXPECT_EQ(peak / 64, 24);
  EXPECT_EQ(peak % 64, 32);
}

TEST(PsfMtf, DarkPupilAndFrequencyRulesOfOtherGrids) {
  const std::vector<double> dark(16 * 16, kNaN);
  const PsfMtf r = psf_mtf_from_opd(dark, 16, 4, 8.0, kLambda);
  EXPECT_NEAR(r.cutoff, 212.730, 1e-3);
  EXPECT_EQ(r.mtf_x, std::vector<double>(17, 0.0));
  EXPECT_EQ(r.mtf_y, std::vector<double>(17, 0.0));
  EXPECT_EQ(r.psf, std::vector<double>(256, 0.0));
  EXPECT_NEAR(r.dl_mtf[8], circular_mtf(0.5), 1e-12);

  // Outside-disc values are ignored even when finite; a short list is dark past its end.
  std::vector<double> everywhere(16 * 16, 0.0);
  const auto disc = pupil_grid(16, [](double, double) { return 0.0; });
  EXPECT_EQ(psf_mtf_from_opd(everywhere, 16, 4, 5.0, kLambda).mtf_y,
            psf_mtf_from_opd(disc, 16, 4, 5.0, kLambda).mtf_y);
  const std::vector<double> half(disc.begin(), disc.begin() + 128);
  auto padded = half;
  padded.resize(256, kNaN);
  EXPECT_EQ(psf_mtf_from_opd(half, 16, 4, 5.0, kLambda).psf,
            psf_mtf_from_opd(padded, 16, 4, 5.0, kLambda).psf);
}

TEST(PsfMtf, CoarseGridStillFollowsTheDiffractionLimit) {
  // The frequency axis accounts for the pupil spanning N - 1 steps: even at
  // N 16 the perfect MTF stays near the closed form.
  const auto opd = pupil_grid(16, [](double, double) { return 0.0; });
  const PsfMtf r = psf_mtf_from_opd(opd, 16, 4, 5.0, kLambda);
  for (std::size_t k = 1; k < 16; ++k) EXPECT_NEAR(r.mtf_x[k], r.dl_mtf[k], 0.02) << k;
}

TEST(PsfMtf, AgreesWithTheFullTwoDimensionalTransforms) {
  // The PSF as |2-D transform of the padded pupil|^2 and the OTF as the
  // inverse 2-D transform of that PSF, worked out here on an odd, asymmetric
  // wavefront (coma, astigmatism, tilt) on both axes.
  const std::size_t n = 24, m = 4 * n;
  const auto opd = pupil_grid(n, [](double u, double v) {
    return 0.4 * v * (u * u + v * v) + 0.3 * u * v + 0.2 * u - 0.1 * v;
  });
  std::vector<Complex> field(m * m);
  fill_pupil_function(opd, n, m, field);
  fft2d(field, m, true);
  std::vector<double> intensity(m * m);
  double total = 0.0;
  for (std::size_t k = 0; k < m * m; ++k) total += intensity[k] = std::norm(field[k]);
  std::vector<Complex> otf(intensity.begin(), intensity.end());
  fft2d(otf, m, false);
  const double scale = (n - 1.0) / n;
  const auto expected_mtf = [&](std::size_t k, std::size_t stride) {
    const double position = k * scale;
    const auto i0 = static_cast<std::size_t>(position);
    const double t = position - i0;
    const double a = std::abs(otf[i0 * stride]);
    const double b = i0 + 1 < m ? std::abs(otf[(i0 + 1) * stride]) : 0.0;
    return ((1.0 - t) * a + t * b) / std::abs(otf[0]);
  };

  const PsfMtf r = psf_mtf_from_opd(opd, n, 4, 5.0, kLambda);
  ASSERT_EQ(r.mtf_x.size(), n + 1);
  for (std::size_t k = 0; k <= n; ++k) {
    EXPECT_NEAR(r.mtf_x[k], expected_mtf(k, 1), 1e-13) << k;
    EXPECT_NEAR(r.mtf_y[k], expected_mtf(k, m), 1e-13) << k;
  }
  EXPECT_LT(r.mtf_y[n / 2], r.mtf_x[n / 2] - 0.01);  // the aberrations differ by axis
  ASSERT_EQ(r.psf.size(), n * n);
  for (std::size_t i = 0; i < n; ++i)
    for (std::size_t j = 0; j < n; ++j) {
      const std::size_t row = (i + m - n / 2) % m, column = (j + m - n / 2) % m;
      EXPECT_NEAR(r.psf[i * n + j], intensity[row * m + column] / total, 1e-15) << i << ' ' << j;
    }

  // Without the PSF the transform is padded only as far as the MTF needs:
  // the same curves to rounding.
  const PsfMtf mtf_only = psf_mtf_from_opd(opd, n, 4, 5.0, kLambda, PsfWindow::skip);
  for (std::size_t k = 0; k <= n; ++k) {
    EXPECT_NEAR(mtf_only.mtf_x[k], r.mtf_x[k], 1e-14) << k;
    EXPECT_NEAR(mtf_only.mtf_y[k], r.mtf_y[k], 1e-14) << k;
  }
  EXPECT_TRUE(mtf_only.psf.empty());
}

TEST(PsfMtf, ConcurrentCallsAgreeWithASerialOne) {
  // Planning is serialised and each thread has its own work arrays.
  const auto opd = pupil_grid(32, [](double u, double v) { return 0.3 * u * v + 0.1 * v; });
  const PsfMtf serial = psf_mtf_from_opd(opd, 32, 4, 5.0, kLambda);
  std::vector<PsfMtf> results(6);
  std::vector<std::thread> threads;
  for (std::size_t t = 0; t < results.size(); ++t)
    threads.emplace_back([&, t] {
      for (int repeat = 0; repeat < 5; ++repeat) results[t] = psf_mtf_from_opd(opd, 32, 4, 5.0, kLambda);
    });
  for (auto& thread : threads) thread.join();
  for (const auto& r : results) {
    EXPECT_EQ(r.psf, serial.psf);
    EXPECT_EQ(r.mtf_y, serial.mtf_y);
  }
}

TEST(MtfAxisSamples, ClampedMembersLimitToUnitAndTurnNaNIntoOne) {
  std::vector<Complex> otf(4 * 4, Complex(0.0, 0.0));
  otf[0] = Complex(1.0, 0.0);
  otf[1] = Complex(1.2, 0.0);
  otf[4] = Complex(0.0, 0.5);
  EXPECT_EQ(mtf_row_plain(otf, 4, 1.0, 0, 2), (std::vector<double>{1.0, 1.2}));
  EXPECT_EQ(mtf_row_huygens(otf, 4, 1.0, 0, 2), (std::vector<double>{1.0, 1.0}));
  EXPECT_EQ(mtf_column_polychromatic(otf, 4, 1.0, 0, 2), (std::vector<double>{1.0, 0.5}));
  EXPECT_EQ(mtf_column_huygens(otf, 4, kNaN, 1, 2), (std::vector<double>{1.0}));
  EXPECT_NEAR(mtf_row_plain(otf, 4, 1.0, 1, 2, 0.5)[0], 1.1, 1e-15);  // halfway between 0 and 1
}

}  // namespace
}  // namespace lumic
