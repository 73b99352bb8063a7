#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

#include "fixtures_diffraction.hpp"
#include "lumic/bundle.hpp"
#include "lumic/huygens.hpp"
#include "lumic/paraxial.hpp"
#include "lumic/psf_mtf.hpp"
#include "lumic/strehl.hpp"
#include "lumic/system.hpp"
#include "lumic/trace.hpp"
#include "lumic/wavefront.hpp"
#include "strehl_brute_force.hpp"

namespace lumic {
namespace lumic_wavefront_test {

constexpr double kLambda = 0.5876;

PupilWavefront wavefront(const std::vector<JsSurface>& surfaces, std::size_t n, double field = 0.0,
                         double wavelength = kLambda) {
  const BuiltSystem built = build_system(surfaces);
  return compute_wavefront(built.system, n, wavefront_pupil_radius(surfaces), field, wavelength);
}

std::size_t finite_count(const std::vector<double>& values) {
  return finite_opd_values(values).size();
}

// The Strehl ratio the wavefront answers carry: the peak of the grid's PSF.
double strehl_of(const PupilWavefront& w) { return opd_strehl(w.opd, w.grid_size); }

TEST(Wavefront, GridLayoutAndInsideSamples) {
  const auto singlet = fixtures::stigmatic_singlet();
  const struct {
    std::size_t n, inside;
  } cases[] = {{64, 3096}, {32, 740}, {16, 172}, {17, 197}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.n);
    const PupilWavefront w = wavefront(singlet, c.n);
    EXPECT_EQ(w.grid_size, c.n);
    ASSERT_EQ(w.opd.size(), c.n * c.n);
    EXPECT_EQ(finite_count(w.opd), c.inside);
    EXPECT_EQ(w.x_norm.front(), -1.0);
    EXPECT_NEAR(w.x_norm.back(), 1.0, 1e-15);
    EXPECT_EQ(w.x_norm, w.y_norm);
    EXPECT_TRUE(std::isnan(w.opd[0]));  // a corner lies outside the disc
  }
  EXPECT_EQ(wavefront(singlet, 16).zernike_names.at(10), "spherical");
}

TEST(Wavefront, PerfectSystemsHaveNoWavefrontError) {
  // The stigmatic singlet, and a paraboloid whose first (and only) surface
  // lies upstream of its vertex plane: its first segment counts negative.
  for (const auto& design : {fixtures::stigmatic_singlet(), fixtures::parabola()}) {
    const PupilWavefront w = wavefront(design, 64);
    EXPECT_EQ(finite_count(w.opd), 3096u);
    EXPECT_LT(w.rms, 1e-4);
    EXPECT_LT(w.pv, 1e-3);
    EXPECT_GT(strehl_of(w), 0.9999);
    for (double c : w.zernike_coefficients) EXPECT_LT(std::abs(c), 1e-4);
  }
}

TEST(Wavefront, DefocusedSingletMatchesTheExactDefocusTerm) {
  // Image plane 0.03 mm behind the focus. Independently: edge OPD
  // dz (1 - cos u) / lambda = +0.2484 waves; c4 = W020 / (2 sqrt 3).
  const PupilWavefront behind = wavefront(fixtures::stigmatic_singlet(100.03), 64);
  const auto& c = behind.zernike_coefficients;
  EXPECT_NEAR(c[0], 0.1253, 0.0005);
  EXPECT_NEAR(c[3], 0.0717, 0.0005);
  EXPECT_NEAR(c[10], -0.0005, 0.0005);
  for (std::size_t j : {1u, 2u, 4u, 5u, 6u, 7u, 8u, 9u}) EXPECT_LT(std::abs(c[j]), 1e-4) << j + 1;
  EXPECT_NEAR(behind.rms, 0.0712, 0.0005);
  EXPECT_NEAR(behind.pv, 0.2469, 0.001);
  // Pure defocus of P-V W: |integral of exp(2 pi i W rho^2) over the disc|^2
  // / area^2 = (sin(pi W) / (pi W))^2.
  const double x = M_PI * behind.pv;
  EXPECT_NEAR(strehl_of(behind), std::pow(std::sin(x) / x, 2), 0.003);
  EXPECT_NEAR(strehl_of(behind), 0.8152, 0.003);

  const PupilWavefront before = wavefront(fixtures::stigmatic_singlet(99.97), 64);
  for (std::size_t j : {0u, 3u}) {
    EXPECT_LT(before.zernike_coefficients[j], 0.0);
    EXPECT_NEAR(before.zernike_coefficients[j], -c[j], 0.002);
  }
}

TEST(Wavefront, SphericalMirrorShowsThirdOrderSpherical) {
  // W040 = h^4 / (4 R^3) = 0.532 waves; at the paraxial focus the OPD is
  // W040 rho^4, so c11 = W040 / (6 sqrt 5), c4 = W040 / (2 sqrt 3).
  const PupilWavefront w = wavefront(fixtures::spherical_mirror(), 64);
  EXPECT_NEAR(w.zernike_coefficients[0], 0.1771, 0.001);
  EXPECT_NEAR(w.zernike_coefficients[3], 0.1534, 0.001);
  EXPECT_NEAR(w.zernike_coefficients[10], 0.0396, 0.001);
  EXPECT_NEAR(w.rms, 0.1562, 0.001);
  // The stop at the centre of curvature is its own image: the exit pupil lies
  // beyond the focus, where the reference sphere is met. The fifth and
  // higher orders take a little off W040.
  EXPECT_NEAR(w.pv, 0.532, 0.005);
}

TEST(Wavefront, CurvedImageSurfaceAgreesWithAFlatOneThroughTheSameImagePoint) {
  // At 5 degrees the chief ray meets the concentric focal surface (radius -100)
  // at y 8.7156, where a flat image 0.3805 mm further also meets it.
  const PupilWavefront curved = wavefront(fixtures::spherical_mirror(-100.0, -100.0), 64, 5.0);
  const PupilWavefront flat = wavefront(fixtures::spherical_mirror(-100.3805), 64, 5.0);
  ASSERT_GT(flat.rms, 0.0);
  EXPECT_NEAR(curved.rms, flat.rms, 0.01 * flat.rms);
  for (std::size_t j = 0; j < 11; ++j)
    EXPECT_NEAR(curved.zernike_coefficients[j], flat.zernike_coefficients[j], 0.002) << j + 1;
}

TEST(Wavefront, LostChiefRayFallsBackOnTheArrivedRays) {
  // A flat aperture 10 mm before the image clips the chief ray at 3 degrees
  // (y ~ 4.7) but passes the lower part of the beam.
  auto design = fixtures::stigmatic_singlet();
  design[1].thick = 90.0;
  design.insert(design.begin() + 2, fixtures::surface(10.0, "", 4.5));
  const PupilWavefront w = wavefront(design, 32, 3.0);
  const auto finite = finite_opd_values(w.opd);
  ASSERT_GT(finite.size(), 20u);
  EXPECT_LT(finite.size(), 740u);
  for (double value : finite) EXPECT_LT(std::abs(value), 50.0);
}

// A ray's records at every surface are what a chunk of the grid holds while
// it is traced: the chunk shrinks as the design grows, so that they stay
// within their bytes, and never below one ray.
TEST(WavefrontChunk, RaysPerChunkKeepTheRecordsWithinTheirBytes) {
  const struct {
    std::size_t surfaces, rays;
  } cases[] = {{0, 512}, {1, 512}, {7, 512}, {334, 512}, {335, 511}, {10'000, 17}, {1'000'000, 1}};
  for (const auto& c : cases) {
    // Independently: 8 MiB / (surfaces x 49 bytes), whole rays, 1 to 512.
    EXPECT_EQ(wavefront_chunk_rays(c.surfaces), c.rays) << c.surfaces << " surfaces";
    if (c.surfaces > 0 && c.rays > 1) {
      EXPECT_LE(c.rays * c.surfaces * 49, std::size_t{8} << 20) << c.surfaces;
    }
  }
}

// Plane surfaces in air in front of the singlet change no path difference:
// behind 2,000 of them its grid is traced 85 rays at a time instead of 512,
// and the wavefront is the singlet's alone.
TEST(Wavefront, SmallerChunksOfALongDesignTraceTheSameWavefront) {
  const std::vector<JsSurface> singlet = fixtures::stigmatic_singlet(100.03);
  JsSurface plane;
  plane.thick = 0.01;
  std::vector<JsSurface> long_design(2'000, plane);
  long_design.insert(long_design.end(), singlet.begin(), singlet.end());
  ASSERT_EQ(wavefront_chunk_rays(long_design.size()), 85u);
  const PupilWavefront alone = wavefront(singlet, 64), behind_planes = wavefront(long_design, 64);
  ASSERT_EQ(finite_count(behind_planes.opd), finite_count(alone.opd));
  for (std::size_t i = 0; i < alone.opd.size(); ++i) {
    if (std::isfinite(alone.opd[i])) {
      EXPECT_NEAR(behind_planes.opd[i], alone.opd[i], 1e-6) << i;
    }
  }
  EXPECT_NEAR(behind_planes.rms, 0.0712, 0.0005);  // the singlet's, worked out above
}

TEST(Wavefront, OffAxisGridIsAimedAtTheEntrancePupil) {
  // The triplet's stop lies inside the lens: launched around the first vertex
  // the 20 degree beam would mostly miss it (about 30 % of the rays arrive);
  // aimed at the entrance pupil most arrive and the wavefront stays small.
  const PupilWavefront w = wavefront(fixtures::cooke_triplet(), 32, 20.0, 0.55);
  const auto finite = finite_opd_values(w.opd);
  EXPECT_GT(finite.size(), 740u * 6 / 10);
  for (double value : finite) EXPECT_LT(std::abs(value), 5.0);
}

TEST(Wavefront, NoArrivedRayMeansNoDataAndStrehlZero) {
  auto design = fixtures::stigmatic_singlet();
  design[1].sd = 1e-4;  // every ray of an even grid misses the exit face's aperture
  const PupilWavefront w = wavefront(design, 16);
  EXPECT_EQ(finite_count(w.opd), 0u);
  EXPECT_EQ(w.rms, 0.0);
  EXPECT_EQ(w.pv, 0.0);
  EXPECT_EQ(strehl_of(w), 0.0);
  EXPECT_EQ(w.zernike_coefficients, std::vector<double>(11, 0.0));
}

// The Strehl of the pupil samples is the peak of their own PSF wherever it
// lies, between samples too, relative to a perfect wavefront over the same
// samples: the brute-force peak of the pupil sum over every shift, never
// below the FFT window's brightest sample (normalised to unit energy, so
// K / M^2 for a perfect pupil of K samples), and the Huygens PSF's figure.
// On axis the peak is the centre; at 20 degrees the coma moves it well off
// the chief ray's image point, where the PSF is 20 times dimmer.
TEST(Wavefront, StrehlIsThePeakOfThePupilSamplesPsf) {
  const auto triplet = fixtures::cooke_triplet();
  const BuiltSystem built = build_system(triplet);
  const double radius = wavefront_pupil_radius(triplet);
  const double efl = paraxial_trace(triplet, 0.55).efl;
  const double f_number = efl / (2.0 * radius);
  for (const double field : {0.0, 14.0, 20.0}) {
    SCOPED_TRACE(field);
    const PupilWavefront w = compute_wavefront(built.system, 64, radius, field, 0.55);
    const double samples = static_cast<double>(finite_count(w.opd));
    const double strehl = opd_strehl(w.opd, 64);
    const auto brute = fixtures::brute_force_peak_anywhere(w.opd, 64);
    EXPECT_NEAR(strehl, brute.strehl, 1e-6 * brute.strehl);
    const PsfMtf fft = psf_mtf_from_opd(w.opd, 64, 4, f_number, 0.55);
    const double brightest = *std::max_element(fft.psf.begin(), fft.psf.end());
    EXPECT_GE(strehl, brightest * 256.0 * 256.0 / samples - 1e-12);
    const HuygensPsf huygens = huygens_psf_direct(w.opd, 64, 64, f_number, efl, 0.55);
    EXPECT_EQ(huygens.strehl, strehl);
    const double centre = fixtures::strehl_at(fixtures::lit_samples(w.opd, 64), 0.0, 0.0);
    if (field == 0.0) {
      EXPECT_NEAR(strehl, centre, 1e-9);
    }
    if (field == 20.0) {
      EXPECT_GT(strehl, 20.0 * centre);
    }
    // The Marechal estimate is far below it off axis (sigma about 0.6 waves
    // at 14 degrees): exp(-(2 pi sigma)^2) would be under 1e-5.
    if (field == 14.0) {
      EXPECT_GT(w.rms, 0.4);
      EXPECT_GT(strehl, 100.0 * std::exp(-std::pow(2.0 * M_PI * w.rms, 2)));
    }
  }
  const PupilWavefront axis = compute_wavefront(built.system, 64, radius, 0.0, 0.55);
  EXPECT_NEAR(strehl_of(axis), 0.304, 0.01);
}

TEST(PsfStrehl, MatchesClosedFormsOfTheLitSamples) {
  // 8 x 8 grids whose Strehl ratio is plain: a constant, a constant with
  // samples missing (only the lit samples count), and a tilt, which moves
  // the image to x = -2 t lambda F# with every wavelet in phase there.
  constexpr std::size_t n = 8;
  const struct {
    const char* name;
    double (*value)(std::size_t r, std::size_t c);
    double strehl;
  } cases[] = {
      {"constant", [](std::size_t, std::size_t) { return 0.3; }, 1.0},
      {"holes", [](std::size_t r, std::size_t c) {
         return (r * n + c) % 5 == 0 ? std::numeric_limits<double>::quiet_NaN() : 0.1;
       }, 1.0},
      // t = 0.2 over pupil u = 2c/7 - 1: the peak at x = -0.4, in the window.
      {"tilt", [](std::size_t, std::size_t c) { return 0.2 * (2.0 * c / 7.0 - 1.0); }, 1.0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<double> opd(n * n);
    for (std::size_t r = 0; r < n; ++r)
      for (std::size_t col = 0; col < n; ++col) opd[r * n + col] = c.value(r, col);
    EXPECT_NEAR(opd_strehl(opd, n), c.strehl, 1e-12);
  }
  EXPECT_EQ(opd_strehl(std::vector<double>(n * n, std::numeric_limits<double>::quiet_NaN()), n), 0.0);
  // Defocus W = a rho^2 over the disc: rho^2 is uniform over [0, 1], so the
  // PSF at the centre is (sin(pi a) / (pi a))^2 of the peak of a perfect
  // pupil; up to half a wave the centre is the peak. The 64 grid's staircase
  // rim shifts the share of samples near rho = 1 by about 1 %. At 0.8 waves
  // the first ring (1.22 lambda F# out) outshines the centre: the
  // brute-force peak over every shift finds it. Along the ring the grid's
  // staircase rim leaves ripples of about 1 % (0.0790 across the axes, 0.0784
  // across the diagonals): the search climbs from the ring's brightest coarse
  // samples to the ripples nearest them, within 1 % of the highest.
  constexpr std::size_t m = 64;
  for (const double a : {0.2, 0.5, 0.8}) {
    std::vector<double> opd(m * m);
    for (std::size_t r = 0; r < m; ++r)
      for (std::size_t col = 0; col < m; ++col) {
        const double u = 2.0 * col / (m - 1.0) - 1.0, v = 2.0 * r / (m - 1.0) - 1.0;
        opd[r * m + col] = a * (u * u + v * v);
      }
    const double strehl = opd_strehl(opd, m);
    const double sinc = std::sin(M_PI * a) / (M_PI * a);
    if (a <= 0.5) {
      EXPECT_NEAR(strehl, sinc * sinc, 0.01) << a;
    }
    const auto brute = fixtures::brute_force_peak_anywhere(opd, m);
    EXPECT_NEAR(strehl, brute.strehl, (a == 0.8 ? 0.01 : 1e-6) * brute.strehl) << a;
    if (a == 0.8) {
      EXPECT_GT(strehl, 1.2 * sinc * sinc);
    }
  }
}

TEST(PhaseUndersampled, FlagsNeighboursMoreThanHalfAWaveApart) {
  constexpr double nan = std::numeric_limits<double>::quiet_NaN();
  // 3 x 3 grids, row-major.
  const struct {
    std::vector<double> opd;
    bool undersampled;
  } cases[] = {
      {{0, 0.4, 0.8, 0, 0.4, 0.8, 0, 0.4, 0.8}, false},     // 0.4 waves per column
      {{0, 0.6, 1.2, 0, 0.6, 1.2, 0, 0.6, 1.2}, true},      // 0.6 waves per column
      {{0, 0, 0, 0, 0, 0, 0.7, 0.7, 0.7}, true},            // a step between rows
      {{0, nan, 0.9, 0, nan, 0.9, 0, nan, 0.9}, false},     // no value between them
      {{0, 0.5, 1.0, 0, 0.5, 1.0, 0, 0.5, 1.0}, false},     // exactly half a wave
  };
  for (const auto& c : cases) EXPECT_EQ(phase_undersampled(c.opd, 3), c.undersampled);
}

TEST(Wavefront, SteepWavefrontIsFlaggedUndersampled) {
  auto triplet = fixtures::cooke_triplet();
  for (const double field : {0.0, 14.0, 20.0}) {
    const BuiltSystem built = build_system(triplet);
    EXPECT_FALSE(compute_wavefront(built.system, 64, 5.0, field, 0.55).undersampled) << field;
  }
  // With the second gap at 8.5 mm the wavefront spans tens of waves: its
  // phase changes by several waves between neighbouring samples.
  triplet[1].thick = 8.5;
  const BuiltSystem built = build_system(triplet);
  const PupilWavefront steep = compute_wavefront(built.system, 64, 5.0, 0.0, 0.55);
  EXPECT_GT(steep.pv, 20.0);
  EXPECT_TRUE(steep.undersampled);
}

TEST(Wavefront, BadWavelengthUsesTheStandIn) {
  for (double bad : {0.0, -1.0, std::numeric_limits<double>::quiet_NaN()}) {
    const PupilWavefront w = wavefront(fixtures::stigmatic_singlet(100.03), 16, 0.0, bad);
    EXPECT_EQ(w.wavelength, kStandInWavelength);
    EXPECT_EQ(finite_opd_values(w.opd),
              finite_opd_values(wavefront(fixtures::stigmatic_singlet(100.03), 16).opd));
  }
}

TEST(Wavefront, SkippingTheZernikeFitLeavesEverythingElse) {
  const auto triplet = fixtures::cooke_triplet();
  const BuiltSystem built = build_system(triplet);
  const double radius = wavefront_pupil_radius(triplet);
  const PupilWavefront full = compute_wavefront(built.system, 32, radius, 14.0, 0.55);
  const PupilWavefront opd_only =
      compute_wavefront(built.system, 32, radius, 14.0, 0.55, ZernikeFit::skip);
  EXPECT_GT(std::abs(full.zernike_coefficients.at(3)), 1e-3);
  EXPECT_EQ(opd_only.zernike_coefficients, std::vector<double>(11, 0.0));
  EXPECT_EQ(opd_only.zernike_names, full.zernike_names);
  EXPECT_EQ(std::memcmp(opd_only.opd.data(), full.opd.data(), full.opd.size() * sizeof(double)), 0);
  EXPECT_EQ(opd_only.rms, full.rms);
  EXPECT_EQ(opd_only.undersampled, full.undersampled);
}

TEST(OpticalPathLengths, PlateAndTiltedStartPlane) {
  // A 5 mm plate of n 1.5 and 10 mm of air: 17.5 mm on axis. A ray starting at
  // y 2 at 10 degrees adds the distance of its start point from the wavefront
  // plane through the first vertex, 2 sin 10.
  fixtures::register_g15();
  const std::vector<JsSurface> plate = {fixtures::stop(fixtures::surface(5.0, "G15", 10.0)),
                                        fixtures::surface(10.0, "", 10.0), fixtures::image(20.0)};
  const BuiltSystem built = build_system(plate);
  RayBundle bundle;
  bundle.resize(2);
  const double s = std::sin(10.0 * kDegToRad), k = std::cos(10.0 * kDegToRad);
  const double y0[2] = {0.0, 2.0}, dy[2] = {0.0, s}, dz[2] = {1.0, k};
  for (std::size_t i = 0; i < 2; ++i) {
    bundle.x[i] = 0.0, bundle.y[i] = y0[i], bundle.z[i] = 0.0;
    bundle.dx[i] = 0.0, bundle.dy[i] = dy[i], bundle.dz[i] = dz[i];
    bundle.wavelength[i] = kLambda, bundle.weight[i] = 1.0, bundle.valid[i] = 1;
  }
  const auto traces = trace_bundle(built.system, bundle);
  const auto opl = optical_path_lengths(built.system, bundle, traces);
  EXPECT_NEAR(opl[0], 17.5, 1e-12);
  // In the plate the ray runs at sin t = s / 1.5: 5 / cos t in glass, 10 / cos 10 in air.
  const double t = std::asin(s / 1.5);
  EXPECT_NEAR(opl[1], 1.5 * 5.0 / std::cos(t) + 10.0 / k + 2.0 * s, 1e-12);
}

TEST(ReferenceSpherePath, SignedDistanceToTheSphereOnThePupilsSide) {
  SurfaceTrace last;
  last.size_for_overwrite(4);
  // Rays 0 and 3 at the centre heading +z (3 tilted by 30 degrees); ray 1 off
  // the centre by (0, 3, 0) heading +z: it meets the sphere of radius 5 four
  // back and four ahead; ray 2 is lost. Index 1.5.
  const double ys[4] = {0.0, 3.0, 0.0, 0.0};
  for (std::size_t i = 0; i < 4; ++i) {
    last.x[i] = 0.0, last.y[i] = ys[i], last.z[i] = 0.0;
    last.dx[i] = 0.0, last.dy[i] = 0.0, last.dz[i] = 1.0;
    last.valid[i] = i != 2;
  }
  last.dy[3] = 0.5, last.dz[3] = std::sqrt(0.75);
  const struct {
    PupilSide side;
    double sign;
  } cases[] = {{PupilSide::before_image, -1.0}, {PupilSide::behind_image, 1.0}};
  for (const auto& c : cases) {
    const auto path = reference_sphere_path(last, {0.0, 0.0, 0.0}, 5.0, 1.5, c.side);
    EXPECT_NEAR(path[0], c.sign * 7.5, 1e-12);
    EXPECT_NEAR(path[1], c.sign * 6.0, 1e-12);
    EXPECT_TRUE(std::isnan(path[2]));
    EXPECT_NEAR(path[3], c.sign * 7.5, 1e-12);
  }
}

// A wavefront W = a (u² + v²) on grid n, as a trace would give it.
PupilWavefront defocus_grid(double a, std::size_t n) {
  PupilWavefront w;
  w.grid_size = n;
  w.wavelength = kLambda;
  w.opd.assign(n * n, std::numeric_limits<double>::quiet_NaN());
  const double d = 2.0 / (static_cast<double>(n) - 1.0);
  for (std::size_t k = 0; k < n; ++k) w.x_norm.push_back(k * d - 1.0);
  w.y_norm = w.x_norm;
  for (std::size_t r = 0; r < n; ++r)
    for (std::size_t c = 0; c < n; ++c) {
      const double rho2 = w.x_norm[c] * w.x_norm[c] + w.y_norm[r] * w.y_norm[r];
      if (rho2 <= 1.0) w.opd[r * n + c] = a * rho2;
    }
  w.undersampled = phase_undersampled(w.opd, n);
  return w;
}

// 10.5 waves of defocus: at the rim of a 64 grid neighbours lie 2a (2/63) =
// 0.67 waves apart, so the grid grows to k 63 + 1 samples until they lie at
// most half a wave apart. The Strehl ratio of pure defocus over a uniform
// disc is (sin(pi a) / (pi a))²; the finer grid's pupil sum finds it.
TEST(ResolvedWavefront, GrowsTheGridUntilAKnownDefocusIsResolved) {
  const double a = 10.5;
  std::vector<std::size_t> traced;
  const auto trace = [&](std::size_t n) {
    traced.push_back(n);
    return defocus_grid(a, n);
  };
  const PupilWavefront w = resolved_wavefront(64, trace);
  ASSERT_GE(traced.size(), 2u);
  EXPECT_EQ(traced.front(), 64u);
  EXPECT_EQ(w.grid_size, traced.back());
  EXPECT_EQ((w.grid_size - 1) % 63, 0u);
  EXPECT_LE(w.grid_size, kMaxPupilGrid);
  EXPECT_FALSE(w.undersampled);
  EXPECT_LE(max_phase_step(w.opd, w.grid_size), kMaxStepWaves);
  EXPECT_GT(max_phase_step(defocus_grid(a, 64).opd, 64), kMaxStepWaves);

  const double expected = std::pow(std::sin(M_PI * a) / (M_PI * a), 2);
  const auto strehl = [](const PupilWavefront& g) { return opd_strehl(g.opd, g.grid_size); };
  EXPECT_NEAR(strehl(w), expected, 0.1 * expected);

  // The map on the grid asked for: every k-th sample of the traced one.
  const PupilWavefront shown = subsampled(w, 64);
  ASSERT_EQ(shown.grid_size, 64u);
  const PupilWavefront direct = defocus_grid(a, 64);
  for (std::size_t i = 0; i < 64 * 64; ++i) {
    if (std::isnan(direct.opd[i])) {
      EXPECT_TRUE(std::isnan(shown.opd[i])) << i;
    } else {
      EXPECT_NEAR(shown.opd[i], direct.opd[i], 1e-12) << i;
    }
  }
  EXPECT_EQ(shown.x_norm, direct.x_norm);

  // 500 waves would alias even on 512 samples: flagged, and nothing finer traced.
  traced.clear();
  const PupilWavefront steep = resolved_wavefront(64, [&](std::size_t n) {
    traced.push_back(n);
    return defocus_grid(500.0, n);
  });
  EXPECT_TRUE(steep.undersampled);
  EXPECT_EQ(traced, std::vector<std::size_t>{64});
  // A resolved grid is traced once.
  traced.clear();
  EXPECT_EQ(resolved_wavefront(64, [&](std::size_t n) {
              traced.push_back(n);
              return defocus_grid(1.0, n);
            }).grid_size,
            64u);
  EXPECT_EQ(traced.size(), 1u);
}

TEST(WavefrontPupilRadius, FallsBackForUnusableStopSemiDiameters) {
  using fixtures::surface;
  const auto with_sds = [](std::vector<double> sds, int stop_at) {
    std::vector<JsSurface> list;
    for (std::size_t i = 0; i < sds.size(); ++i) {
      list.push_back(surface(1.0, "", sds[i]));
      list.back().isSto = static_cast<int>(i) == stop_at;
    }
    return list;
  };
  EXPECT_EQ(wavefront_pupil_radius(with_sds({1e6, 12.5, 10.0, 2e6}, 0)), 12.5);
  EXPECT_EQ(wavefront_pupil_radius(with_sds({1e6, 3e6}, 1)), 1.0);
  EXPECT_EQ(wavefront_pupil_radius(with_sds({4.0, 7.0}, -1)), 4.0);
  EXPECT_EQ(wavefront_pupil_radius(with_sds({4.0, 0.0}, 1)), 0.0);
  EXPECT_EQ(wavefront_pupil_radius(with_sds({0.5, std::numeric_limits<double>::infinity()}, 1)), 1.0);
  EXPECT_EQ(wavefront_pupil_radius({}), 1.0);
}

}  // namespace
}  // namespace lumic
