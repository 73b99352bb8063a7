#pragma once
// Strehl ratio of a sampled pupil: the peak of its point spread function over
// every image-plane shift, relative to the peak of a perfect wavefront over
// the same samples. The wavefront map and the Huygens PSF both read it here,
// from the pupil alone, so one pupil gives one figure whatever image either
// of them draws.
#include <complex>
#include <cstddef>
#include <span>

namespace lumic {

// The PSF of the K lit samples of an N x N pupil function p (row-major,
// exp(-i 2 pi W) where lit, 0 where dark, dark past the end of a short list;
// u, v the grid's pupil coordinates) at the image shift (x, y) from the chief
// ray's image point, in lambda F#, x along pupil x:
//   |sum_j p_j exp(-i pi (x u_j + y v_j))|^2 / K^2.
// Sampled 2 / (N - 1) apart, it repeats every N - 1 lambda F# along each
// axis. Its largest value: searched over the whole region where the rays
// land, then climbed to between samples. 0 when no sample is lit; never
// above 1.
double peak_strehl(std::span<const std::complex<double>> pupil, std::size_t n);

// The same of an N x N OPD grid in waves (lit: inside the unit disc and
// finite, the FFT PSF's rule).
double opd_strehl(std::span<const double> opd, std::size_t n);

}  // namespace lumic
