/*
 * Holds the lens prescriptions of the demo designs as literal tables and converts them to the
 * surface type the analyses take. Each table goes through surfaces_of, which maps the flat marker
 * and the row flag to the surface's own members. The export uses a design's name as its folder
 * name, so names must stay unique and valid as a path component.
 */
#include "demo/demo_presets.hpp"

#include <cmath>
#include <limits>
#include <optional>

namespace kestrum {
namespace {

// One flag per row means a surface can be the stop or the image plane, but not both.
enum class Flag { none, stop, image };

// One row of a prescription table; NaN radius marks a flat surface.
struct Row {
  double radius;
  double thick;
  const char* glass;
  double sd;
  // The default lets ordinary rows be written with four values; only stop and image rows spell out
  // a fifth.
  Flag flag = Flag::none;
};

// NaN compares unequal even to itself, so a row has to be tested with std::isnan and never with
// ==.
constexpr double kFlat = std::numeric_limits<double>::quiet_NaN();

std::vector<lumic::JsSurface> surfaces_of(std::initializer_list<Row> rows) {
  std::vector<lumic::JsSurface> surfaces;
  surfaces.reserve(rows.size());
  for (const Row& row : rows) {
    lumic::JsSurface surface;
    surface.type = "Standard";
    // For a flat row the assignment is skipped and radius keeps its JsSurface default, so the NaN
    // marker does not leave this function.
    if (!std::isnan(row.radius)) surface.radius = row.radius;
    surface.thick = row.thick;
    surface.glass = row.glass;
    surface.sd = row.sd;
    surface.isSto = row.flag == Flag::stop;
    surface.isImg = row.flag == Flag::image;
    surfaces.push_back(std::move(surface));
  }
  return surfaces;
}

}  // namespace

// Builds a new list on each call. The order here is the order in which the export computes the
// designs.
std::vector<DemoPreset> demo_presets() {
  std::vector<DemoPreset> presets;
  presets.reserve(6);

  // Thickness and glass describe the space behind a row's surface, so the thicknesses add up to
  // about 60.18 from the first surface to the image. The final 1 is a zero-based index into the
  // wavelengths and selects 0.55 um. The stop sits on the rear face of the F2 element, not on a
  // row of its own.
  presets.push_back({"cooke-triplet",
                     surfaces_of({
                         {22.01359, 3.25896, "N-SK16", 7.5},
                         {-435.76044, 6.00755, "", 7.5},
                         {-22.21328, 0.99997, "F2", 5.5},
                         {20.29192, 4.75041, "", 5.0, Flag::stop},
                         {79.6836, 2.95208, "N-SK16", 5.5},
                         {-18.39533, 42.20778, "", 8.0},
                         {kFlat, 0.0, "", 22.0, Flag::image},
                     }),
                     {0.48, 0.55, 0.65},
                     {0.0, 14.0, 20.0},
                     1});

  // A much smaller lens: its thicknesses add up to only about 4.63. The K10 row is followed
  // directly by an N-SK15 row, so the surface of radius 1.301 is a single face shared by two
  // glasses and must not be entered twice.
  presets.push_back({"tessar",
                     surfaces_of({
                         {1.3329, 0.2791, "N-SK15", 0.75},
                         {-9.9754, 0.2054, "", 0.7},
                         {-2.0917, 0.09, "F2", 0.55},
                         {1.2123, 0.0709, "", 0.52},
                         {kFlat, 0.1534, "", 0.48, Flag::stop},
                         {-7.5205, 0.09, "K10", 0.5},
                         {1.301, 0.3389, "N-SK15", 0.55},
                         {-1.5218, 3.4025, "", 0.65},
                         {kFlat, 0.0, "", 2.0, Flag::image},
                     }),
                     {0.48613, 0.58756, 0.65627},
                     {0.0, 10.0, 20.5},
                     1});

  // Four rows are flat here, but only two of them are the stop and the image. The other two are
  // faces between two glasses, so a flat radius says nothing about a row's role; only the flag
  // does.
  presets.push_back({"double-gauss",
                     surfaces_of({
                         {56.20238, 8.75, "N-SSK2", 15.0},
                         {152.2858, 0.5, "", 14.0},
                         {37.68262, 12.5, "N-SK2", 13.0},
                         {kFlat, 3.8, "F5", 12.0},
                         {24.2313, 16.36944, "", 11.0},
                         {kFlat, 13.74796, "", 10.0, Flag::stop},
                         {-28.37731, 3.8, "F5", 11.0},
                         {kFlat, 11.0, "N-SK16", 12.0},
                         {-37.92546, 0.5, "", 13.0},
                         {177.41176, 7.0, "N-SK16", 14.0},
                         {-79.41143, 61.48754, "", 14.0},
                         {kFlat, 0.0, "", 30.0, Flag::image},
                     }),
                     {0.4861, 0.5876, 0.6563},
                     {0.0, 10.0, 14.0},
                     1});

  // The stop is a flat row inside an air space, which it splits into 2.54 and 22.8575. Shifting
  // the stop alone means changing both values while keeping their sum, 25.3975, or the lenses
  // behind it move as well.
  presets.push_back({"petzval",
                     surfaces_of({
                         {39.4822, 11.0, "N-LAK12", 20.7},
                         {-67.8376, 1.524, "", 20.7},
                         {-51.6804, 4.064, "SF4", 19.4},
                         {108.1137, 2.54, "", 19.4},
                         {kFlat, 22.8575, "", 18.09, Flag::stop},
                         {33.6916, 7.62, "N-LAK12", 15.6},
                         {-56.8889, 5.6413, "", 15.6},
                         {-27.623, 2.032, "LF5", 11.5},
                         {-193.2717, 17.4489, "", 11.5},
                         {kFlat, 0.0, "", 6.7, Flag::image},
                     }),
                     {0.48613, 0.58756, 0.65627},
                     {0.0, 3.5, 7.0},
                     1});

  // The stop flag sits on the first, curved glass surface. With a largest field of 1.0, the 21
  // vignetting samples of the export are 0.05 apart.
  presets.push_back({"triplet-telescope",
                     surfaces_of({
                         {50.098, 4.5, "N-BK7", 20.0, Flag::stop},
                         {-983.42, 0.1, "", 20.0},
                         {56.671, 4.5, "N-BK7", 19.0},
                         {-171.15, 5.571, "", 18.0},
                         {-97.339, 3.5, "SF1", 17.0},
                         {81.454, 75.132, "", 17.0},
                         {kFlat, 0.0, "", 2.5, Flag::image},
                     }),
                     {0.4861, 0.5876, 0.6563},
                     {0.0, 0.7, 1.0},
                     1});

  // Two glass pairs share a face, at radii -3.6208 and 2.4494. The stop again has a row of its
  // own, dividing the air space into 0.1264 and 0.2629.
  presets.push_back({"heliar",
                     surfaces_of({
                         {4.2103, 0.9004, "N-SK16", 1.6},
                         {-3.6208, 0.2999, "E-LLF6", 1.5},
                         {29.1869, 0.7587, "", 1.3},
                         {-3.1715, 0.2, "E-LLF6", 1.0},
                         {3.2083, 0.1264, "", 0.9},
                         {kFlat, 0.2629, "", 0.8, Flag::stop},
                         {43.071, 0.25, "E-LLF6", 0.9},
                         {2.4494, 0.8308, "N-SK16", 1.0},
                         {-3.2576, 8.5066, "", 1.2},
                         {kFlat, 0.0, "", 2.0, Flag::image},
                     }),
                     {0.48613, 0.58756, 0.65627},
                     {0.0, 7.0, 10.0},
                     1});

  return presets;
}

}  // namespace kestrum
