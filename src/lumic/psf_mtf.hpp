#pragma once
// Point spread function and MTF of an OPD grid by discrete Fourier transforms,
// and the transform helpers shared by the other MTF methods.
#include <complex>
#include <cstddef>
#include <span>
#include <vector>

namespace lumic {

using Complex = std::complex<double>;

// Result of `psf_mtf_from_opd`; all MTF lists hold N + 1 values at the
// frequencies 0 ... cut-off.
struct PsfMtf {
  std::vector<double> mtf_x;           // along pupil-x frequencies (sagittal)
  std::vector<double> mtf_y;           // along pupil-y frequencies (tangential)
  std::vector<double> dl_mtf;          // diffraction limit at the same frequencies
  std::vector<double> freq_cycles_mm;  // 0 ... cutoff in N equal steps
  std::vector<double> psf;             // central window, row-major, rows along y
  double cutoff = 0.0;                 // 1 / (F# lambda), cycles/mm
  std::size_t psf_size = 0;            // side of the window
  // The OTF along row 0 (x frequencies) and column 0 (y) of the M x M array,
  // M values each, divided by OTF(0): index i is a shear of i pupil samples.
  std::vector<Complex> otf_row, otf_column;
};

// In-place unscaled 2-D transform of a row-major M x M array; forward uses
// exp(-2 pi i jk / M). Plans are cached per size and direction (planning is
// serialised, execution is thread-safe).
void fft2d(std::span<Complex> data, std::size_t m, bool forward);

// The work of one M x M transform, in crossings of a plain sphere (the unit of
// run/run_control.hpp), measured on one core: what the diffraction commands
// count for each.
double fft_work(std::size_t m);

// Moves element (i, j) to ((i + N/2) mod N, (j + N/2) mod N).
std::vector<double> fftshift(std::span<const double> grid, std::size_t n);

// Diffraction-limited MTF of a circular pupil at frequency / cut-off ratio x.
double diffraction_limited_mtf(double x);

// Samples |OTF| / normaliser along one axis of an M x M OTF array, at the
// (possibly fractional) indices k * index_scale for k = first ... last - 1,
// interpolating the modulus linearly between neighbouring elements.
enum class MtfAxis { row, column };          // row 0 (x frequencies), column 0 (y)
enum class MtfClamp { none, unit };          // unit: clamp to 0 ... 1, NaN -> 1
std::vector<double> mtf_axis_samples(std::span<const Complex> otf, std::size_t m,
                                     double normaliser, MtfAxis axis, MtfClamp clamp,
                                     std::size_t first, std::size_t last,
                                     double index_scale = 1.0);

// The six members used by the methods: plain for the FFT method, clamped for
// the Huygens and polychromatic methods.
inline std::vector<double> mtf_row_plain(std::span<const Complex> otf, std::size_t m, double norm,
                                         std::size_t first, std::size_t last, double scale = 1.0) {
  return mtf_axis_samples(otf, m, norm, MtfAxis::row, MtfClamp::none, first, last, scale);
}
inline std::vector<double> mtf_column_plain(std::span<const Complex> otf, std::size_t m, double norm,
                                            std::size_t first, std::size_t last, double scale = 1.0) {
  return mtf_axis_samples(otf, m, norm, MtfAxis::column, MtfClamp::none, first, last, scale);
}
inline std::vector<double> mtf_row_huygens(std::span<const Complex> otf, std::size_t m, double norm,
                                           std::size_t first, std::size_t last) {
  return mtf_axis_samples(otf, m, norm, MtfAxis::row, MtfClamp::unit, first, last);
}
inline std::vector<double> mtf_column_huygens(std::span<const Complex> otf, std::size_t m, double norm,
                                              std::size_t first, std::size_t last) {
  return mtf_axis_samples(otf, m, norm, MtfAxis::column, MtfClamp::unit, first, last);
}
inline std::vector<double> mtf_row_polychromatic(std::span<const Complex> otf, std::size_t m, double norm,
                                                 std::size_t first, std::size_t last, double scale = 1.0) {
  return mtf_axis_samples(otf, m, norm, MtfAxis::row, MtfClamp::unit, first, last, scale);
}
inline std::vector<double> mtf_column_polychromatic(std::span<const Complex> otf, std::size_t m, double norm,
                                                    std::size_t first, std::size_t last, double scale = 1.0) {
  return mtf_axis_samples(otf, m, norm, MtfAxis::column, MtfClamp::unit, first, last, scale);
}

// Places exp(-i 2 pi W) of every lit sample (inside the unit disc, finite W) of
// an N x N OPD grid into the top-left corner of a zeroed M x M array.
void fill_pupil_function(std::span<const double> opd, std::size_t n, std::size_t m,
                         std::span<Complex> field);

// PSF (normalised over the padded M x M array, M the first length from
// N * padding on that FFTW transforms fast; pixels of lambda F# (N - 1) / M)
// and MTF of an OPD grid in waves, at B + 1 frequencies k * cutoff / B (B = `bins`, N when 0)
// and in a B x B window of the PSF. The pupil spans N - 1 sample steps, so
// the OTF is read at index k (N - 1) / B: a grid finer than the answer's
// bins gives the same figures, sampled more truly. Callers that read only
// the MTF skip the PSF window (left empty, size 0).
enum class PsfWindow { keep, skip };
PsfMtf psf_mtf_from_opd(std::span<const double> opd, std::size_t n, std::size_t padding,
                        double f_number, double wavelength_um,
                        PsfWindow window = PsfWindow::keep, std::size_t bins = 0);
// The same from the grid's pupil function as fill_pupil_function (N, N)
// builds it (at least N^2 values), for callers that read it too.
PsfMtf psf_mtf_from_pupil(std::span<const Complex> pupil, std::size_t n, std::size_t padding,
                          double f_number, double wavelength_um,
                          PsfWindow window = PsfWindow::keep, std::size_t bins = 0);
// Its work (see fft_work): two transforms of the padded grid.
double psf_mtf_work(std::size_t n, std::size_t padding);

}  // namespace lumic
