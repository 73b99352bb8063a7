#pragma once
// Point spread function by direct summation of Huygens wavelets from the lit
// samples of an OPD grid, on an image grid of F# lambda / 4 pixels.
#include <cstddef>
#include <span>
#include <vector>

namespace lumic {

struct HuygensPsf {
  std::vector<double> psf;     // S' x S', sums to 1, rows along image y
  std::size_t psf_size = 0;    // S'
  double pixel_size_um = 0.0;  // F# lambda / 4
  double strehl = 0.0;         // the PSF's peak wherever it lies (lumic/strehl.hpp)
  bool undersampled = false;   // neighbouring OPD samples differ by more than half a wave
};

// Part of each wavelet's phase that is constant along an image row:
// k * y * beta_j for every pupil point j.
std::vector<double> huygens_row_phase(double k, double y, std::span<const double> beta);

// PSF of the N x N OPD grid (waves; non-finite samples, samples outside the
// unit disc and samples past the end of `opd` are dark) on an image of
// max(S, N) pixels per side, pixel (S'/2, S'/2) on the chief ray. Each wavelet
// is exp(i (k (x alpha + y beta) - 2 pi W)) with k = -2 pi / lambda, the same
// orientation as the FFT PSF. The sum factors into row phasors x pupil x
// column phasors; rows run in parallel and every pixel's sum has a fixed
// order, so the result does not depend on the number of threads.
// Its work, in crossings of a plain sphere (measured on one core): the complex
// sums over the pupil's columns, then over its rows for every image row.
double huygens_work(std::size_t n, std::size_t image_side);
HuygensPsf huygens_psf_direct(std::span<const double> opd, std::size_t n, std::size_t image_side,
                              double f_number, double efl_mm, double wavelength_um);

}  // namespace lumic
