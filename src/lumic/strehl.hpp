#pragma once
// Strehl ratio of a sampled pupil: the peak of its point spread function over
// image-plane shifts, relative to the peak of a perfect wavefront over the
// same samples. The FFT and the Huygens PSF both read it here, so one label
// gives one figure.
#include <complex>
#include <cstddef>
#include <span>

namespace lumic {

// Samples of a PSF image on a square grid of image-plane shifts from the
// reference point (the chief ray's image point), in units of lambda F#, x
// along pupil x: sample (i, j) (row-major, rows along y) lies at
// (first + j pitch, first + i pitch).
struct PsfSamples {
  std::span<const double> values;
  std::size_t side = 0;
  double first = 0.0;
  double pitch = 0.0;
};

// |sum_j p_j exp(-i pi (x u_j + y v_j))|^2 / K^2 over the K lit samples of
// an N x N pupil function p (row-major, exp(-i 2 pi W) where lit, 0 where
// dark; u, v the grid's pupil coordinates): the PSF at shift (x, y) relative
// to a perfect pupil's peak. Its largest value over the image's extent,
// found by Newton steps from the image's brightest local maxima (a pitch of
// at most lambda F# / 4 puts each within the basin of its peak). 0 when no
// sample is lit or the image is empty; never above 1.
double peak_strehl(std::span<const std::complex<double>> pupil, std::size_t n, const PsfSamples& image);

}  // namespace lumic
