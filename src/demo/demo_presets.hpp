#pragma once
// The six built-in designs that the headless export computes: the surfaces
// behind the object (flat = no radius), wavelengths in micrometres, field
// angles in degrees.
#include <cstddef>
#include <string>
#include <vector>

#include "lumic/surface.hpp"

namespace kestrum {

struct DemoPreset {
  std::string name;  // the design's key and the name of its output folder
  std::vector<lumic::JsSurface> surfaces;
  std::vector<double> wavelengths;  // micrometres
  std::vector<double> fields;       // degrees
  std::size_t primary_index = 1;    // into `wavelengths`
};

// The six designs in export order: cooke-triplet, tessar, double-gauss,
// petzval, triplet-telescope, heliar.
std::vector<DemoPreset> demo_presets();

}  // namespace kestrum
