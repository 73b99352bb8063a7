#include "optim/merit.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string_view>

#include "analysis/analysis_inputs.hpp"
#include "lumic/paraxial.hpp"
#include "lumic/trace.hpp"
#include "optim/image_points.hpp"

namespace kestrum {
namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kSmallestFocalLength = 1e-9;  // below it `na` is 0
constexpr double kLineF = 0.48613;             // µm
constexpr double kLineC = 0.65627;             // µm

// The image-surface record of one field's "polar" bundle; none without surfaces.
const lumic::SurfaceTrace* trace_field(const lumic::TracedSystem& system, double pupil_radius,
                                       double wavelength, double field,
                                       std::vector<lumic::SurfaceTrace>& records) {
  const lumic::RayBundle bundle =
      lumic::make_bundle(system, "polar", kMeritRays, pupil_radius, wavelength, field);
  records = lumic::trace_bundle(system, bundle, {.image_record_only = true});
  return records.empty() ? nullptr : &records.back();
}

void append_residuals(const lumic::TracedSystem& system, double pupil_radius, double wavelength,
                      double field, std::vector<double>& out) {
  std::vector<lumic::SurfaceTrace> records;
  const lumic::SurfaceTrace* image = trace_field(system, pupil_radius, wavelength, field, records);
  if (image == nullptr) return;
  double sum_x = 0.0, sum_y = 0.0;
  std::size_t valid = 0;
  for (std::size_t i = 0; i < image->size(); ++i) {
    if (!image->valid[i]) continue;
    sum_x += image->x[i];
    sum_y += image->y[i];
    ++valid;
  }
  const double cx = valid > 0 ? sum_x / static_cast<double>(valid) : 0.0;
  const double cy = valid > 0 ? sum_y / static_cast<double>(valid) : 0.0;
  for (std::size_t i = 0; i < image->size(); ++i) {
    if (image->valid[i]) {
      out.push_back(image->x[i] - cx);
      out.push_back(image->y[i] - cy);
    } else {
      out.push_back(kLostRayDeviation);
      out.push_back(kLostRayDeviation);
    }
  }
}

// Largest distance of an image point from the centroid; 5.0 when none arrived.
double geometric_radius(const lumic::TracedSystem& system, double pupil_radius, double wavelength,
                        double field) {
  std::vector<lumic::SurfaceTrace> records;
  const lumic::SurfaceTrace* image = trace_field(system, pupil_radius, wavelength, field, records);
  if (image == nullptr) return kLostRayDeviation;
  const std::vector<ImagePoint> points = valid_xy_pairs(image->x, image->y, image->valid);
  if (points.empty()) return kLostRayDeviation;
  double cx = 0.0, cy = 0.0;
  for (const auto& [x, y] : points) {
    cx += x;
    cy += y;
  }
  cx /= static_cast<double>(points.size());
  cy /= static_cast<double>(points.size());
  double largest = 0.0;
  for (const auto& [x, y] : points) largest = std::max(largest, std::hypot(x - cx, y - cy));
  return largest;
}

std::size_t operand_surface(const Surfaces& surfaces, const JsOperand& operand) {
  const std::uint64_t index = operand.surface_idx.value_or(0);
  return static_cast<std::size_t>(std::min<std::uint64_t>(index, surfaces.size() - 1));
}

bool is_air(std::string_view glass) {
  if (glass.empty()) return true;
  if (glass.size() != 3) return false;
  auto lower = [](char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c); };
  return lower(glass[0]) == 'a' && lower(glass[1]) == 'i' && lower(glass[2]) == 'r';
}

// Stop semi-diameter, or 1.0 mm without a stop surface.
double stop_radius_or_unit(const Surfaces& surfaces) {
  const auto stop = first_stop_index(surfaces);
  return stop ? surfaces[*stop].sd : 1.0;
}

double integer_power(double base, std::uint32_t exponent) {
  double result = 1.0;
  while (exponent > 0) {
    if (exponent & 1u) result *= base;
    base *= base;
    exponent >>= 1;
  }
  return result;
}

double spot_rms(const Surfaces& surfaces, const std::vector<double>& fields, double wavelength,
                const JsOperand& operand) {
  if (!operand.field_idx) return rms_of(spot_residuals(surfaces, fields, wavelength));
  if (*operand.field_idx >= fields.size()) return 0.0;
  return rms_of(spot_residuals(surfaces, {fields[*operand.field_idx]}, wavelength));
}

double geo_spot(const Surfaces& surfaces, const std::vector<double>& fields, double wavelength,
                const JsOperand& operand) {
  std::vector<double> chosen = fields;
  if (operand.field_idx && *operand.field_idx < fields.size()) chosen = {fields[*operand.field_idx]};
  if (chosen.empty()) return 0.0;
  const lumic::BuiltSystem built = lumic::build_system(surfaces);
  const double radius = stop_radius_or_unit(surfaces);
  double largest = 0.0;
  for (double field : chosen) {
    largest = std::max(largest, geometric_radius(built.system, radius, wavelength, field));
  }
  return largest;
}

}  // namespace

double primary_wavelength(const std::vector<double>& wavelengths, std::uint64_t index) {
  return index < wavelengths.size() ? wavelengths[index] : kFallbackWavelength;
}

std::vector<double> spot_residuals(const Surfaces& surfaces, const std::vector<double>& fields,
                                   double wavelength) {
  std::vector<double> out;
  if (surfaces.empty()) return out;
  const lumic::BuiltSystem built = lumic::build_system(surfaces);
  const double radius = stop_pupil_radius(surfaces);
  out.reserve(fields.size() * 2 * 41);
  for (double field : fields) append_residuals(built.system, radius, wavelength, field, out);
  return out;
}

double rms_of(const std::vector<double>& residuals) {
  double sum = 0.0;
  for (double r : residuals) sum += r * r;
  const double count = residuals.empty() ? 1.0 : static_cast<double>(residuals.size());
  return std::sqrt(sum / count);
}

double operand_value(const Surfaces& surfaces, const std::vector<double>& fields, double wavelength,
                     const JsOperand& operand) {
  const std::string& kind = operand.kind;
  if (kind == "rms_spot") return spot_rms(surfaces, fields, wavelength, operand);
  if (kind == "geo_spot") return geo_spot(surfaces, fields, wavelength, operand);
  if (kind == "efl") return lumic::paraxial_trace(surfaces, wavelength).efl;
  if (kind == "bfl") return lumic::paraxial_trace(surfaces, wavelength).bfl;
  if (kind == "fno") {
    const double f = std::abs(lumic::paraxial_trace(surfaces, wavelength).efl);
    const auto stop = first_stop_index(surfaces);
    if (!stop) return f / 2.0;
    const double sd = surfaces[*stop].sd;
    return sd > 0.0 ? f / (2.0 * sd) : kInf;
  }
  if (kind == "na") {
    const double f = std::abs(lumic::paraxial_trace(surfaces, wavelength).efl);
    return f > kSmallestFocalLength ? stop_radius_or_unit(surfaces) / f : 0.0;
  }
  if (kind == "total_track") {
    double sum = 0.0;
    for (const auto& s : surfaces) {
      if (!s.isImg) sum += s.thick;
    }
    return sum;
  }
  if (kind == "axial_color") {
    return lumic::paraxial_trace(surfaces, kLineF).bfl - lumic::paraxial_trace(surfaces, kLineC).bfl;
  }
  const bool surface_kind = kind == "center_thickness" || kind == "air_gap" || kind == "edge_thickness";
  if (!surface_kind || surfaces.empty()) return 0.0;  // an empty list has no thickness
  const lumic::JsSurface& s = surfaces[operand_surface(surfaces, operand)];
  if (kind == "center_thickness") return s.thick;
  if (kind == "air_gap") return is_air(s.glass) ? s.thick : 0.0;
  // edge_thickness: the thickness less the sag at the semi-diameter.
  double sag = 0.0;
  if (s.radius && std::isfinite(*s.radius) && std::abs(*s.radius) > s.sd) {
    const double r = *s.radius;
    sag = std::abs(r) - std::sqrt(r * r - s.sd * s.sd);
  }
  return s.thick - sag;
}

double operand_term(const JsOperand& operand, double value) {
  const double t = operand.target;
  double g;
  if (operand.direction == "min") {
    g = std::isnan(value) ? 0.0 : std::max(t - value, 0.0);
  } else if (operand.direction == "max") {
    g = std::isnan(value) ? 0.0 : std::max(value - t, 0.0);
  } else {
    g = std::abs(value - t);
  }
  return operand.weight * integer_power(g, operand.power);
}

double merit_value(const Surfaces& surfaces, const std::vector<double>& fields, double wavelength,
                   const std::vector<JsOperand>& operands) {
  if (operands.empty()) return rms_of(spot_residuals(surfaces, fields, wavelength));
  double sum = 0.0;
  for (const JsOperand& operand : operands) {
    sum += operand_term(operand, operand_value(surfaces, fields, wavelength, operand));
  }
  return sum;
}

std::vector<double> collect_operand_values(const Surfaces& surfaces, const std::vector<double>& fields,
                                           double wavelength, const std::vector<JsOperand>& operands) {
  std::vector<double> values;
  values.reserve(operands.size());
  for (const JsOperand& operand : operands) {
    values.push_back(operand_value(surfaces, fields, wavelength, operand));
  }
  return values;
}

std::vector<double> get_operand_values(const Surfaces& surfaces, const std::vector<double>& fields,
                                       const std::vector<double>& wavelengths,
                                       std::uint64_t primary_wl_idx,
                                       const std::vector<JsOperand>& operands) {
  return collect_operand_values(surfaces, fields, primary_wavelength(wavelengths, primary_wl_idx),
                                operands);
}

}  // namespace kestrum
