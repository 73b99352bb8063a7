/*
 * Computes one MTF curve per field by the method the caller selects. The worker derives the
 * system, pupil radius, wavelength, F-number and focal length once, binds them into a per-field
 * function and runs that over the fields in parallel. The Fourier methods start from a wavefront
 * that may be traced finer than the nominal grid, so they take their sizes from the wavefront
 * returned. The geometric method instead traces rays and transforms a histogram of where they
 * land.
 */
#include "diffraction/mtf_curves.hpp"

#include <tbb/parallel_for.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <functional>

#include "analysis/paraxial_analysis.hpp"
#include "analysis/spot_rays.hpp"
#include "diffraction/field_wavefront.hpp"
#include "diffraction/wavefront_map.hpp"
#include "lumic/bundle.hpp"
#include "lumic/huygens.hpp"
#include "lumic/math_constants.hpp"
#include "lumic/psf_mtf.hpp"
#include "lumic/system.hpp"
#include "lumic/trace.hpp"
#include "lumic/wavefront.hpp"
#include "lumic/run_control.hpp"

namespace kestrum {
namespace {

using lumic::Complex;

using lumic::kTwoPi;
// The literals 255 in geometric_mtf are this count less one, so the two must change together.
constexpr std::size_t kGeometricBins = 256;

double usable_wavelength(double wavelength) {
  return (std::isfinite(wavelength) && wavelength > 0.0) ? wavelength : lumic::kStandInWavelength;
}

std::vector<double> diffraction_limit(std::span<const double> frequencies, double cutoff) {
  std::vector<double> out;
  out.reserve(frequencies.size());
  for (double f : frequencies) out.push_back(lumic::diffraction_limited_mtf(f / cutoff));
  return out;
}

// An OTF line's element at a fractional index (a shear in pupil samples),
// interpolated linearly. A pupil N samples wide has no overlap with itself
// sheared by N or more: those elements are 0 (the line's far end holds the
// negative shears).
Complex otf_at(std::span<const Complex> line, std::size_t pupil_samples, double index) {
  // Taking the smaller of the two sizes also keeps the read of element i0 + 1 inside the line.
  const std::size_t support = std::min(line.size(), pupil_samples);
  const auto element = [&](std::size_t i) { return i < support ? line[i] : Complex(0.0, 0.0); };
  const double below = std::floor(index);
  // Written as a negated comparison so that a NaN index is caught too; a negative or NaN value
  // must not reach the cast to an unsigned type below.
  if (!(below >= 0.0) || below >= static_cast<double>(support)) return Complex(0.0, 0.0);
  const auto i0 = static_cast<std::size_t>(below);
  const double t = index - below;
  if (t == 0.0) return element(i0);
  // Index 2.25 gives 0.75 of element 2 plus 0.25 of element 3. With 64 pupil samples, index 63.5
  // mixes element 63 with a zero, so the curve fades out instead of stopping abruptly.
  return (1.0 - t) * element(i0) + t * element(i0 + 1);
}

// One field's wavefront on the methods' grid, traced finer where that grid
// aliases its phase.
lumic::PupilWavefront method_wavefront(const lumic::TracedSystem& system, double pupil_radius,
                                       const FieldMode& mode, double field, double wavelength) {
  // kMtfGrid is only the starting size. The callback must trace at the `grid` it is handed, and
  // callers must read the side from the result's grid_size.
  return lumic::resolved_wavefront(kMtfGrid, [&](std::size_t grid) {
    return field_wavefront(system, grid, pupil_radius, mode, field, wavelength);
  });
}

// std::clamp would pass a NaN through unchanged, so it is tested first and becomes 1.
double clamp_unit(double ratio) { return std::isnan(ratio) ? 1.0 : std::clamp(ratio, 0.0, 1.0); }

}  // namespace

MtfCurve mtf_fft_field(const lumic::TracedSystem& system, double pupil_radius, double wavelength,
                       double f_number, double field, const FieldMode& mode) {
  const lumic::PupilWavefront w = method_wavefront(system, pupil_radius, mode, field, wavelength);
  charge(system.run, lumic::psf_mtf_work(w.grid_size, 4));
  lumic::PsfMtf p = lumic::psf_mtf_from_opd(w.opd, w.grid_size, 4, f_number, w.wavelength,
                                            lumic::PsfWindow::skip, kMtfGrid);
  // The initialisers are positional: the y curve goes to tan_mtf and the x curve to sag_mtf. Both
  // are vectors of the same type, so reordering the fields of MtfCurve would swap them without a
  // compile error.
  return {std::move(p.freq_cycles_mm), std::move(p.mtf_y), std::move(p.mtf_x),
          std::move(p.dl_mtf), w.undersampled, w.grid_size};
}

MtfCurve mtf_huygens_field(const lumic::TracedSystem& system, double pupil_radius,
                           double wavelength, double f_number, double efl_mm, double field,
                           const FieldMode& mode) {
  const lumic::PupilWavefront w = method_wavefront(system, pupil_radius, mode, field, wavelength);
  // Pixels of lambda F# / 4 as many as the FFT's padded array of the traced
  // grid: a finer grid's wider PSF stays inside the image.
  const std::size_t side = std::max(kMtfPadded, 4 * w.grid_size);
  // The sum, then the projections and their transforms.
  charge(system.run, lumic::huygens_work(w.grid_size, side) + lumic::fft_work(side));
  const lumic::HuygensPsf psf =
      lumic::huygens_psf_direct(w.opd, w.grid_size, side, f_number, efl_mm, w.wavelength);
  // The OTF along each axis is the transform of the PSF's projection on it.
  std::vector<double> onto_x(side, 0.0), onto_y(side, 0.0);
  // Columns run along x and rows along y, so summing over the rows leaves a profile in x and
  // summing over the columns one in y. Two line transforms then replace a two-dimensional one.
  for (std::size_t row = 0; row < side; ++row)
    for (std::size_t q = 0; q < side; ++q) {
      onto_x[q] += psf.psf[row * side + q];
      onto_y[row] += psf.psf[row * side + q];
    }
  // Steps of cut-off / 64 whatever the image width: frequency k is index
  // k side / 256 of the image's transform.
  const double e = w.wavelength * 0.001 * f_number;
  // e is lambda F# in millimetres and 1 / e the cut-off. At 0.5 µm and F/8, e is 0.004 mm, the
  // cut-off 250 cycles/mm and the step 250 / 64 = 3.90625 cycles/mm.
  const double step = 1.0 / (e * 0.25 * static_cast<double>(kMtfPadded));
  // The quotient is nominally 64, which gives 65 samples from 0 to the cut-off; rounding up may
  // add one more. A NaN from a bad scale is set to 0 before the cast, and the clamp then still
  // leaves two samples.
  double quotient = std::ceil((1.0 / e) / step);
  if (!(quotient >= 0.0)) quotient = 0.0;
  const auto count = static_cast<std::size_t>(std::clamp(quotient + 1.0, 2.0, 129.0));
  // This is 1 for a 256-pixel image and 2 for a 512-pixel one: the wider image has transform
  // indices twice as dense, so the same frequency sits at twice the index.
  const double index_scale = static_cast<double>(side) / static_cast<double>(kMtfPadded);
  // A direct sum at a single index, cheap enough because only about 65 frequencies per axis are
  // needed. Taking the modulus discards the phase, so neither the sign of the exponent nor the
  // position of the image's centre affects the result.
  const auto transform_at = [&](const std::vector<double>& line, double index) {
    Complex sum(0.0, 0.0);
    const double w0 = kTwoPi * index / static_cast<double>(side);
    for (std::size_t q = 0; q < side; ++q)
      sum += line[q] * std::polar(1.0, w0 * static_cast<double>(q));
    return std::abs(sum);
  };
  // Both projections add up the same pixels, so their totals agree and one normaliser serves both
  // axes. A dark image gets 1 instead of 0, which makes its curve zero and not NaN.
  double normaliser = transform_at(onto_x, 0.0);
  if (!(normaliser > 0.0)) normaliser = 1.0;
  MtfCurve curve;
  for (std::size_t k = 0; k < count; ++k) {
    const double index = static_cast<double>(k) * index_scale;
    curve.freq_cycles_mm.push_back(static_cast<double>(k) * step);
    curve.sag_mtf.push_back(clamp_unit(transform_at(onto_x, index) / normaliser));
    curve.tan_mtf.push_back(clamp_unit(transform_at(onto_y, index) / normaliser));
  }
  curve.dl_mtf = diffraction_limit(curve.freq_cycles_mm, 1.0 / e);
  curve.undersampled = w.undersampled;
  curve.traced_grid_size = w.grid_size;
  return curve;
}

// Each bin acts as a point of weight histogram[j] at j times bin_width, and `total` must be the
// sum of those weights. Two equal bins 0.005 mm apart at 100 cycles/mm are half a period apart:
// their cosines are 1 and -1, and the modulus is 0.
std::vector<double> line_spread_dft(std::span<const double> frequencies,
                                    std::span<const double> histogram, double bin_width,
                                    double total) {
  std::vector<double> out;
  out.reserve(frequencies.size());
  for (double f : frequencies) {
    // Zero frequency is 1 by definition and skips the sums, so rounding cannot disturb it.
    if (f == 0.0) {
      out.push_back(1.0);
      continue;
    }
    const double w = (f * kTwoPi) * bin_width;
    double c = 0.0, s = 0.0;
    for (std::size_t j = 0; j < histogram.size(); ++j) {
      c += histogram[j] * std::cos(static_cast<double>(j) * w);
      s += histogram[j] * std::sin(static_cast<double>(j) * w);
    }
    const double ratio = std::sqrt(s * s + c * c) / total;
    out.push_back(std::isnan(ratio) ? 1.0 : std::min(ratio, 1.0));
  }
  return out;
}

std::vector<double> geometric_mtf(std::span<const double> frequencies,
                                  std::span<const double> coordinates) {
  double low = std::numeric_limits<double>::infinity();
  double high = -std::numeric_limits<double>::infinity();
  for (double v : coordinates) {
    if (std::isnan(v)) continue;
    low = std::min(low, v);
    high = std::max(high, v);
  }
  double range = high - low;
  // Coinciding coordinates have a range of 0, which would divide by zero below. The tiny range
  // puts them all in bin 0, and a single filled bin gives an MTF of 1 at every frequency.
  if (!(range >= 1e-10)) range = 1e-10;
  std::vector<double> histogram(kGeometricBins, 0.0);
  for (double v : coordinates) {
    // The lowest coordinate lands in bin 0 and the highest in bin 255, so neighbouring bins are
    // range / 255 apart, the width handed on below. With a range of 0.0255 mm that is 0.0001 mm,
    // and a point 0.01 mm above the lowest falls in bin 100.
    const double position = std::round((v - low) / range * 255.0);
    const std::size_t bin =
        position >= 0.0 ? std::min<std::size_t>(static_cast<std::size_t>(std::min(position, 255.0)), 255)
                        : 0;  // negative or NaN
    histogram[bin] += 1.0;
  }
  double total = 0.0;
  for (double count : histogram) total += count;
  // An empty list has a total of 0, which line_spread_dft would divide by.
  if (total < 1e-30) return std::vector<double>(frequencies.size(), 0.0);
  return line_spread_dft(frequencies, histogram, range / 255.0, total);
}

MtfCurve mtf_geometric_field(const lumic::TracedSystem& system, double pupil_radius,
                             double wavelength, std::span<const double> frequencies,
                             std::span<const double> diffraction_limit_values, double field,
                             const FieldMode& mode) {
  MtfCurve curve;
  // The axis and the limit are copied in before any ray is traced, so the early return below still
  // yields a complete curve.
  curve.freq_cycles_mm.assign(frequencies.begin(), frequencies.end());
  curve.dl_mtf.assign(diffraction_limit_values.begin(), diffraction_limit_values.end());
  const lumic::RayBundle bundle =
      SpotRays(mode, "polar", kMtfGeometricRays, pupil_radius).bundle(system, wavelength, field);
  const auto traces = lumic::trace_bundle(system, bundle, {.image_record_only = true});
  std::vector<double> xs, ys;
  if (!traces.empty()) {
    const lumic::SurfaceTrace& last = traces.back();
    for (std::size_t i = 0; i < last.size(); ++i)
      if (last.valid[i]) {
        xs.push_back(last.x[i]);
        ys.push_back(last.y[i]);
      }
  }
  // Too few surviving rays make no meaningful histogram. The zeros keep both curves as long as the
  // frequency axis.
  if (xs.size() < 4) {
    curve.tan_mtf.assign(frequencies.size(), 0.0);
    curve.sag_mtf.assign(frequencies.size(), 0.0);
    return curve;
  }
  double sx = 0.0, sy = 0.0;
  for (std::size_t i = 0; i < xs.size(); ++i) sx += xs[i], sy += ys[i];
  // Coordinates are taken relative to the centroid of the valid rays. A shift alters only the
  // phase of the line-spread transform, so the modulus does not depend on where the field's image
  // lies.
  const double cx = sx / static_cast<double>(xs.size()), cy = sy / static_cast<double>(ys.size());
  for (std::size_t i = 0; i < xs.size(); ++i) xs[i] -= cx, ys[i] -= cy;
  curve.sag_mtf = geometric_mtf(frequencies, xs);
  curve.tan_mtf = geometric_mtf(frequencies, ys);
  return curve;
}

MtfCurve mtf_polychromatic_field(const lumic::TracedSystem& system, double pupil_radius,
                                 std::span<const double> wavelengths, double primary_wavelength,
                                 double f_number, double field, const FieldMode& mode) {
  // Each wavelength's OTF is read at the pupil shear of the common frequency
  // axis (its own PSF pitch scales with its wavelength), and the complex
  // values are summed with equal weights.
  const double primary = usable_wavelength(primary_wavelength);
  // The axis ends at the primary wavelength's cut-off. Longer wavelengths reach zero before its
  // end, and shorter ones are cut off while still above their own limit.
  const double cutoff = 1.0 / (primary * 0.001 * f_number);
  // One more than the grid side, so that k = 0 and k = 64 land exactly on zero frequency and on
  // the cut-off.
  const std::size_t count = kMtfGrid + 1;
  // The wavelengths run in parallel, each into its own samples; the sums
  // then add them in wavelength order.
  struct Samples {
    bool dark = true;  // a dark pupil adds nothing
    bool undersampled = false;
    std::size_t traced_grid = 0;
    std::vector<Complex> x, y;
  };
  std::vector<Samples> samples(wavelengths.size());
  tbb::parallel_for(std::size_t{0}, wavelengths.size(), [&](std::size_t i) {
    const lumic::PupilWavefront w =
        method_wavefront(system, pupil_radius, mode, field, wavelengths[i]);
    charge(system.run, lumic::psf_mtf_work(w.grid_size, 4));
    Samples& out = samples[i];
    out.undersampled = w.undersampled;
    out.traced_grid = w.grid_size;
    const lumic::PsfMtf p = lumic::psf_mtf_from_opd(w.opd, w.grid_size, 4, f_number,
                                                    w.wavelength, lumic::PsfWindow::skip);
    // Only this wavelength's task ends here. Its grid size and aliasing flag are already stored,
    // so they still count in the curve.
    if (p.otf_row.empty() || !(std::abs(p.otf_row[0]) > 0.0)) return;  // a dark pupil
    // At the primary cut-off the shear is the whole pupil, grid_size - 1 sample steps, scaled by
    // the wavelength ratio. With 64 samples and a ratio of 1.25 the scale is about 1.23: k = 52
    // reads index 63.98, while k = 53 reads 65.2, past the overlap, and gives 0.
    const double index_scale = (static_cast<double>(w.grid_size) - 1.0) /
                               static_cast<double>(kMtfGrid) * (w.wavelength / primary);
    out.dark = false;
    out.x.resize(count);
    out.y.resize(count);
    for (std::size_t k = 0; k < count; ++k) {
      const double index = static_cast<double>(k) * index_scale;
      out.x[k] = otf_at(p.otf_row, w.grid_size, index);
      out.y[k] = otf_at(p.otf_column, w.grid_size, index);
    }
  });
  // Dark wavelengths are counted here as well, but the same weight enters the normaliser and
  // cancels, so they do not lower the curve.
  const double weight = 1.0 / static_cast<double>(wavelengths.size());
  std::vector<Complex> sum_x(count), sum_y(count);
  for (const Samples& s : samples) {
    if (s.dark) continue;
    for (std::size_t k = 0; k < count; ++k) {
      // Adding before the modulus lets wavelengths cancel: values of 0.5 and -0.5 sum to 0, where
      // their moduli would average to 0.5.
      sum_x[k] += weight * s.x[k];
      sum_y[k] += weight * s.y[k];
    }
  }
  // Both axes are divided by the zero-frequency value of the x sum; 1 stands in when every
  // wavelength is dark.
  double normaliser = std::abs(sum_x[0]);
  if (!(normaliser > 0.0)) normaliser = 1.0;
  MtfCurve curve;
  for (const Samples& s : samples) {
    curve.undersampled = curve.undersampled || s.undersampled;
    curve.traced_grid_size = std::max(curve.traced_grid_size, s.traced_grid);
  }
  for (std::size_t k = 0; k < count; ++k) {
    curve.freq_cycles_mm.push_back(static_cast<double>(k) * cutoff / static_cast<double>(kMtfGrid));
    curve.sag_mtf.push_back(clamp_unit(std::abs(sum_x[k]) / normaliser));
    curve.tan_mtf.push_back(clamp_unit(std::abs(sum_y[k]) / normaliser));
  }
  curve.dl_mtf = diffraction_limit(curve.freq_cycles_mm, cutoff);
  return curve;
}

MtfCurvesAnswer compute_mtf_curves_worker(const std::vector<lumic::JsSurface>& surfaces,
                                          const std::vector<double>& fields,
                                          const std::vector<double>& wavelengths,
                                          std::uint64_t primary_index, std::uint64_t method,
                                          const FieldMode& mode, RunControl* run) {
  // Empty input gives an answer with no slots at all, whereas an unknown method gives four empty
  // slots.
  if (surfaces.empty() || fields.empty() || wavelengths.empty()) return {};
  MtfCurvesAnswer answer(kMtfMethodCount);
  if (method >= kMtfMethodCount) return answer;

  const lumic::BuiltSystem built = lumic::build_system(surfaces, run);
  const lumic::TracedSystem& system = built.system;
  const double radius = lumic::wavefront_pupil_radius(surfaces);
  const double lambda = usable_wavelength(
      primary_index < wavelengths.size() ? wavelengths[primary_index] : lumic::kStandInWavelength);
  const ParaxialResult paraxial = paraxial_analysis(surfaces, lambda, {}, run);
  // In angle mode the F-number comes from the paraxial result already at hand; calling
  // design_f_number there would run that analysis again.
  const double f_number =
      usable_f_number(mode.object_height ? design_f_number(surfaces, mode, lambda, run) : paraxial.fno);
  const double efl = (std::isfinite(paraxial.efl) && paraxial.efl > 0.0) ? paraxial.efl : 50.0;

  // The functions assigned below capture by reference, so whatever they use must outlive the
  // switch. That is why the geometric vectors are declared here and not inside their case.
  std::function<MtfCurve(double)> per_field;
  std::vector<double> geometric_frequencies, geometric_limit;
  // The range check above ensures that one of these cases sets per_field. A new method needs a
  // case as well as a higher count, or calling the empty function would throw.
  switch (static_cast<MtfMethod>(method)) {
    case MtfMethod::fft:
      per_field = [&](double field) {
        return mtf_fft_field(system, radius, lambda, f_number, field, mode);
      };
      break;
    case MtfMethod::huygens:
      per_field = [&](double field) {
        return mtf_huygens_field(system, radius, lambda, f_number, efl, field, mode);
      };
      break;
    case MtfMethod::geometric: {
      const double cutoff = 1.0 / (lambda * 0.001 * f_number);
      // 33 frequencies in steps of cut-off / 32, both ends included; a cut-off of 250 cycles/mm
      // gives steps of 7.8125.
      for (int k = 0; k <= 32; ++k) geometric_frequencies.push_back((k * cutoff) * 0.03125);
      geometric_limit = diffraction_limit(geometric_frequencies, cutoff);
      per_field = [&](double field) {
        return mtf_geometric_field(system, radius, lambda, geometric_frequencies, geometric_limit,
                                   field, mode);
      };
      break;
    }
    case MtfMethod::polychromatic:
      per_field = [&](double field) {
        return mtf_polychromatic_field(system, radius, wavelengths, lambda, f_number, field, mode);
      };
      break;
  }
  // One curve per field, each in its own slot: the answer does not depend on
  // the number of threads.
  auto& slot = answer[method];
  // Sized before the loop, so no element moves while the tasks write to their own.
  slot.resize(fields.size());
  tbb::parallel_for(std::size_t{0}, fields.size(),
                    [&](std::size_t f) {
                      check(run);  // a field whose wavefront is quick still ends soon
                      slot[f] = per_field(fields[f]);
                    });
  return answer;
}

}  // namespace kestrum
