#pragma once
// Optical path differences over a square pupil grid of real rays, closed on a
// reference sphere centred on the chief ray's image point, with statistics
// and a Zernike fit.
#include <cstddef>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "lumic/surface.hpp"
#include "lumic/surfaces.hpp"

namespace lumic {

struct TracedSystem;
struct RayBundle;
struct SurfaceTrace;

// Used where a wavelength is not positive and finite, µm.
inline constexpr double kStandInWavelength = 0.5876;

// One field at one wavelength. Grid samples are row-major: row r is pupil
// y = r d - 1, column c pupil x = c d - 1, d = 2 / (N - 1).
struct PupilWavefront {
  std::vector<double> opd;  // waves, N^2; NaN outside the disc and for lost rays
  std::vector<double> x_norm;
  std::vector<double> y_norm;
  std::vector<double> zernike_coefficients;  // terms 1 ... 11, waves
  std::vector<std::string> zernike_names;
  std::size_t grid_size = 0;
  double wavelength = 0.0;  // µm actually used
  double rms = 0.0;         // about the mean, waves
  double pv = 0.0;
  // Some neighbouring samples differ by more than half a wave: the grid
  // aliases the pupil phase and the diffraction figures drawn from it are
  // unreliable.
  bool undersampled = false;
};

// Traces N^2 grid rays (aimed at the paraxial entrance pupil, radius R) and
// the chief ray at `field_deg`. OPD = (reference path - ray path) / lambda.
// A lost chief ray is replaced by the mean image point and mean path of the
// arrived rays. A wavelength that is not positive and finite becomes 0.5876.
// Callers that read only the OPD skip the Zernike fit (coefficients all 0).
enum class ZernikeFit { fit, skip };
PupilWavefront compute_wavefront(const TracedSystem& system, std::size_t n, double pupil_radius,
                                 double field_deg, double wavelength_um,
                                 ZernikeFit fit = ZernikeFit::fit);

// A finite-conjugate field: the object point (0, height, -distance) in front
// of the first vertex and the sine of its cone's half angle.
struct ObjectCone {
  double height = 0.0;      // mm
  double distance = 100.0;  // mm
  double na = 0.1;
};

// The same from an object point: the grid fills its cone (pupil point (u, v)
// has direction cosines (u NA, v NA) about the cone's axis) with the cone,
// aiming and apertures of the spot diagram's object-point rays, and the
// cone's central ray is the chief ray. Paths run from the object point; the
// reference sphere about the chief ray's image point reaches back to the
// paraxial exit pupil (to the stop where the exit pupil lies at infinity).
PupilWavefront compute_wavefront(const TracedSystem& system, std::size_t n, const ObjectCone& cone,
                                 double wavelength_um, ZernikeFit fit = ZernikeFit::fit);

// Least-squares Zernike coefficients (terms 1 ... 11, waves) of a wavefront's
// OPD grid: what `compute_wavefront` fits unless told to skip it.
std::vector<double> wavefront_zernike_fit(const PupilWavefront& wavefront);

// Optical path (mm) of every ray from the plane wavefront through the first
// vertex (perpendicular to the bundle's direction) — or, given a `source`,
// from that point, which every ray passes — to its point on the last
// surface; NaN for a ray lost on the way. Segments are signed along the ray,
// so a surface met upstream of the start plane counts negative. Counts, per
// ray and surface, the record it reads and the segment it adds (kPathWork).
inline constexpr double kPathWork = 1.0;
// The grid's rays are traced this many at a time, fewer when their records
// (one per ray and surface) would take more than kWavefrontChunkBytes: each
// thread tracing a chunk holds its records, so a design of thousands of
// surfaces would otherwise hold hundreds of megabytes per thread.
inline constexpr std::size_t kWavefrontChunk = 512;
inline constexpr std::size_t kWavefrontChunkBytes = std::size_t{8} << 20;
// The bytes of one ray's record at one surface (position, direction, flag).
inline constexpr std::size_t kRayRecordBytes = 6 * sizeof(double) + 1;
// Rays per chunk through `surfaces` surfaces: at least one.
std::size_t wavefront_chunk_rays(std::size_t surfaces);
std::vector<double> optical_path_lengths(const TracedSystem& system, const RayBundle& bundle,
                                         std::span<const SurfaceTrace> traces,
                                         std::optional<Vec3> source = std::nullopt);

// Which cap of the reference sphere the pupil lies on, seen from its centre
// along the light: before the image (the usual case) or behind it (a virtual
// exit pupil downstream of the image).
enum class PupilSide { before_image, behind_image };

// Signed optical path (mm) along each ray from its 3-D point on the last
// surface to the sphere of radius `radius` about `centre`, on the pupil's
// side: negative where the sphere is met back along the ray (pupil before the
// image), positive where it is met further on. NaN for an invalid ray;
// index * radius with the side's sign where the ray does not meet the sphere.
std::vector<double> reference_sphere_path(const SurfaceTrace& last, Vec3 centre, double radius,
                                          double index,
                                          PupilSide side = PupilSide::before_image);

// Largest OPD step (waves) between neighbouring samples that a grid still
// samples faithfully.
inline constexpr double kMaxStepWaves = 0.5;

// Largest difference (waves) between two row or column neighbours of the
// N x N grid, both finite; 0 when there is none.
double max_phase_step(std::span<const double> opd, std::size_t n);

// True when two row or column neighbours of the N x N grid, both finite,
// differ by more than kMaxStepWaves.
bool phase_undersampled(std::span<const double> opd, std::size_t n);

// Finest pupil grid a wavefront is traced on.
inline constexpr std::size_t kMaxPupilGrid = 512;

// The wavefront of `trace(n)`; where its neighbours differ by more than half
// a wave, traced again on a finer grid k (n - 1) + 1 (at most kMaxPupilGrid),
// whose every k-th sample is a sample of grid n. The result keeps the grid it
// was traced on; `undersampled` only where even the finest grid aliases (or
// would, by the steps of the coarser one).
PupilWavefront resolved_wavefront(std::size_t n,
                                  const std::function<PupilWavefront(std::size_t)>& trace);
// The finest grid resolved_wavefront(n, ...) may trace: n itself when it
// traces no finer.
std::size_t finest_resolved_grid(std::size_t n);

// The wavefront on grid m of a wavefront traced on grid k (m - 1) + 1: every
// k-th row and column; its statistics, flag and coefficients are kept (they
// come from the finer grid). Answers the wavefront unchanged when its grid is
// not of that form.
PupilWavefront subsampled(const PupilWavefront& fine, std::size_t m);

// The finite values of a list, in order.
std::vector<double> finite_opd_values(std::span<const double> values);

// Pupil radius of the wavefront analyses: the sd of the first stop (or of the
// first surface); when that is not finite or is 1e6 or more, the largest
// finite sd below 1e6 and at least 1.0; 1.0 for an empty list.
double wavefront_pupil_radius(std::span<const JsSurface> surfaces);

}  // namespace lumic
