#pragma once
// Orthonormal Zernike polynomials over the unit pupil disc and the
// least-squares fit of the first terms to an OPD grid.
#include <array>
#include <cstddef>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

namespace lumic {

inline constexpr std::size_t ZERNIKE_TERM_COUNT = 17;
// Terms fitted by the wavefront analyses.
inline constexpr std::size_t ZERNIKE_FIT_TERMS = 11;

// (n, m) of terms j = 1 ... 17 at index j - 1; m > 0 cosine, m < 0 sine.
inline constexpr std::array<std::pair<int, int>, ZERNIKE_TERM_COUNT> ZERNIKE_NM{{
    {0, 0}, {1, 1}, {1, -1}, {2, 0}, {2, -2}, {2, 2}, {3, -1}, {3, 1}, {3, -3},
    {3, 3}, {4, 0}, {4, -2}, {4, 2}, {4, -4}, {4, 4}, {5, -1}, {5, 1}}};

// Shown by the page. `tilt_y` is the term linear in pupil x and `tilt_x` the
// one linear in pupil y; the others follow sine = y, cosine = x.
inline constexpr std::array<std::string_view, ZERNIKE_TERM_COUNT> ZERNIKE_NAMES{
    "piston",     "tilt_y",       "tilt_x",      "defocus",      "astig_45",
    "astig_0",    "coma_y",       "coma_x",      "trefoil_y",    "trefoil_x",
    "spherical",  "sec_astig_45", "sec_astig_0", "quadrafoil_y", "quadrafoil_x",
    "sec_coma_y", "sec_coma_x"};

// Term j (1 ... 17) at polar pupil point (rho, theta), theta from +x toward +y;
// unit RMS over the disc. 0 for j outside 1 ... 17.
double zernike_term(unsigned j, double rho, double theta);

// Terms 1 ... `terms` (at most 17) at Cartesian pupil point (u, v), written to
// out[0 .. terms-1]. Same values as `zernike_term`, without trigonometry.
void zernike_terms_at(double u, double v, std::size_t terms, double* out);

// Least-squares coefficients (in the unit of the OPD) of terms 1 ... `terms`
// over the samples whose OPD is finite and whose radius is at most 1.01.
// `u` and `v` hold each sample's normalised pupil coordinates. Fewer usable
// samples than terms gives all zeros; a singular column is left unsolved.
std::vector<double> zernike_fit(std::span<const double> opd, std::span<const double> u,
                                std::span<const double> v,
                                std::size_t terms = ZERNIKE_FIT_TERMS);

}  // namespace lumic
