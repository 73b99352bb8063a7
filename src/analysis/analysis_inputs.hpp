#pragma once
// Arguments that the analysis commands read alike: the field mode, the object
// point of the finite-conjugate mode, and the entrance-pupil radius.
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "lumic/surface.hpp"

namespace kestrum {

// True exactly when `field_type` is "object_height" in any ASCII letter case.
bool is_object_height_mode(const std::optional<std::string>& field_type);

// Finite-conjugate object: distance in front of surface 0 and object-space NA.
struct ObjectPoint {
  double distance = 100.0;  // mm
  double na = 0.1;
};

ObjectPoint object_point(std::optional<double> object_dist, std::optional<double> object_na);

// How one command reads its fields: angles in degrees, or object heights.
struct FieldMode {
  bool object_height = false;
  ObjectPoint object;
};

FieldMode field_mode(const std::optional<std::string>& field_type,
                     std::optional<double> object_dist, std::optional<double> object_na);

// Index of the first surface flagged as stop, if any.
std::optional<std::size_t> first_stop_index(const std::vector<lumic::JsSurface>& surfaces);

// Entrance-pupil radius: sd of the first stop, else of surface 0, else 1.0,
// taken as it stands.
double stop_pupil_radius(const std::vector<lumic::JsSurface>& surfaces);

}  // namespace kestrum
