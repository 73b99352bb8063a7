#include "optim/merit.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numbers>
#include <string_view>

#include "analysis/analysis_inputs.hpp"
#include "analysis/spot_rays.hpp"
#include "analysis/paraxial_analysis.hpp"
#include "lumic/paraxial.hpp"
#include "lumic/trace.hpp"
#include "optim/image_points.hpp"

namespace kestrum {
namespace {

constexpr double kSmallestFocalLength = 1e-9;  // below it `na` is 0
constexpr double kLineF = 0.48613;             // µm
constexpr double kLineC = 0.65627;             // µm

// The rays the merit launches per field, as the spot diagram launches them
// for the same sampling (by default its "polar" set of 64 requested rays, 41
// traced), pupil radius by the spot diagram's rule.
SpotRays merit_rays(const Surfaces& surfaces, const RayChoice& choice) {
  return SpotRays(choice.mode, choice.sampling.pattern, choice.sampling.count, stop_pupil_radius(surfaces));
}

// The image-surface record of one field's bundle; none without surfaces.
const lumic::SurfaceTrace* trace_field(const lumic::TracedSystem& system, const SpotRays& rays,
                                       double wavelength, double field,
                                       std::vector<lumic::SurfaceTrace>& records) {
  records = lumic::trace_bundle(system, rays.bundle(system, wavelength, field),
                                {.image_record_only = true});
  return records.empty() ? nullptr : &records.back();
}

// The reference flags of field `index`: the run's counted set, or none (the
// rays valid in the design evaluated).
const std::vector<std::uint8_t>* reference_of(const RayChoice& choice, std::size_t index) {
  if (choice.counted == nullptr || index >= choice.counted->per_field.size()) return nullptr;
  return &choice.counted->per_field[index];
}

// Whether a ray that did not reach the image weighs 5 mm per coordinate: a
// ray of the reference set, or any ray when the reference set is empty (or,
// for a design that is its own reference, when none of its rays arrived).
// Every ray that reaches the image counts in any case.
class LostRayRule {
 public:
  LostRayRule(const lumic::SurfaceTrace& image, const std::vector<std::uint8_t>* reference) {
    if (reference != nullptr) {
      if (!reference->empty()) flags_ = reference;
      return;
    }
    own_ = std::find(image.valid.begin(), image.valid.end(), std::uint8_t{1}) != image.valid.end();
  }
  bool penalised(std::size_t i) const {
    if (flags_ != nullptr) return i < flags_->size() && (*flags_)[i] == 1;
    return !own_;
  }

 private:
  const std::vector<std::uint8_t>* flags_ = nullptr;
  bool own_ = false;  // the design is its own reference and some ray arrived
};

// Zeros for the rays that neither arrive nor count keep the residual list the
// same length from design to design, as a Jacobian needs.
enum class Padding { none, zeros };

// Appends one field's residuals; answers how many of them are not padding.
std::size_t append_residuals(const lumic::SurfaceTrace* image,
                             const std::vector<std::uint8_t>* reference, Padding padding,
                             std::vector<double>& out) {
  if (image == nullptr) return 0;
  const LostRayRule rule(*image, reference);
  double sum_x = 0.0, sum_y = 0.0;
  std::size_t arrived = 0;
  for (std::size_t i = 0; i < image->size(); ++i) {
    if (image->valid[i] != 1) continue;
    sum_x += image->x[i];
    sum_y += image->y[i];
    ++arrived;
  }
  const double cx = arrived > 0 ? sum_x / static_cast<double>(arrived) : 0.0;
  const double cy = arrived > 0 ? sum_y / static_cast<double>(arrived) : 0.0;
  std::size_t counted = 0;
  for (std::size_t i = 0; i < image->size(); ++i) {
    if (image->valid[i] == 1) {
      out.push_back(image->x[i] - cx);
      out.push_back(image->y[i] - cy);
      counted += 2;
    } else if (rule.penalised(i)) {
      // 5 mm from the centroid, shared by the two coordinates.
      out.push_back(kLostRayDeviation / std::numbers::sqrt2);
      out.push_back(kLostRayDeviation / std::numbers::sqrt2);
      counted += 2;
    } else if (padding == Padding::zeros) {
      out.push_back(0.0);
      out.push_back(0.0);
    }
  }
  return counted;
}

// Largest distance of an image point from the centroid; 5.0 when none
// arrived, and at least 5.0 when a counted ray was lost.
double geometric_radius(const lumic::SurfaceTrace* image, const std::vector<std::uint8_t>* reference) {
  if (image == nullptr) return kLostRayDeviation;
  const std::vector<ImagePoint> points = valid_xy_pairs(image->x, image->y, image->valid);
  if (points.empty()) return kLostRayDeviation;
  const LostRayRule rule(*image, reference);
  double largest = 0.0;
  for (std::size_t i = 0; i < image->size(); ++i) {
    if (image->valid[i] != 1 && rule.penalised(i)) largest = kLostRayDeviation;
  }
  double cx = 0.0, cy = 0.0;
  for (const auto& [x, y] : points) {
    cx += x;
    cy += y;
  }
  cx /= static_cast<double>(points.size());
  cy /= static_cast<double>(points.size());
  for (const auto& [x, y] : points) largest = std::max(largest, std::hypot(x - cx, y - cy));
  return largest;
}

struct Residuals {
  std::vector<double> values;
  std::size_t counted = 0;  // entries that are not padding
};

// Spot residuals of the fields at `indexes`, in that order.
Residuals residuals_of_fields(const Surfaces& surfaces, const std::vector<double>& fields,
                              const std::vector<std::size_t>& indexes, double wavelength,
                              const RayChoice& choice, Padding padding) {
  Residuals out;
  if (surfaces.empty()) return out;
  const lumic::BuiltSystem built = lumic::build_system(surfaces, choice.run);
  const SpotRays rays = merit_rays(surfaces, choice);
  out.values.reserve(indexes.size() * 2 * 41);
  std::vector<lumic::SurfaceTrace> records;
  for (std::size_t index : indexes) {
    const lumic::SurfaceTrace* image = trace_field(built.system, rays, wavelength, fields[index], records);
    out.counted += append_residuals(image, reference_of(choice, index), padding, out.values);
  }
  return out;
}

std::vector<std::size_t> all_fields(const std::vector<double>& fields) {
  std::vector<std::size_t> indexes(fields.size());
  for (std::size_t i = 0; i < indexes.size(); ++i) indexes[i] = i;
  return indexes;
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

// The fields a spot operand reads: "rms_spot" one field or all (none for an
// index past the end), "geo_spot" one field or all (all for an index past the end).
std::vector<std::size_t> operand_fields(const std::vector<double>& fields, const JsOperand& operand) {
  if (!operand.field_idx) return all_fields(fields);
  if (*operand.field_idx < fields.size()) return {static_cast<std::size_t>(*operand.field_idx)};
  return operand.kind == "geo_spot" ? all_fields(fields) : std::vector<std::size_t>{};
}

double spot_rms(const Surfaces& surfaces, const std::vector<double>& fields, double wavelength,
                const JsOperand& operand, const RayChoice& choice) {
  const std::vector<std::size_t> indexes = operand_fields(fields, operand);
  if (indexes.empty()) return 0.0;
  return rms_radius_of(residuals_of_fields(surfaces, fields, indexes, wavelength, choice, Padding::none).values);
}

double geo_spot(const Surfaces& surfaces, const std::vector<double>& fields, double wavelength,
                const JsOperand& operand, const RayChoice& choice) {
  const std::vector<std::size_t> indexes = operand_fields(fields, operand);
  if (indexes.empty()) return 0.0;
  const lumic::BuiltSystem built = lumic::build_system(surfaces, choice.run);
  const SpotRays rays = merit_rays(surfaces, choice);
  std::vector<lumic::SurfaceTrace> records;
  double largest = 0.0;
  for (std::size_t index : indexes) {
    const lumic::SurfaceTrace* image = trace_field(built.system, rays, wavelength, fields[index], records);
    largest = std::max(largest, geometric_radius(image, reference_of(choice, index)));
  }
  return largest;
}

// One residual whose square is the operand's term, signed like value − target.
double signed_root_of_term(const JsOperand& operand, double value) {
  const double root = std::sqrt(std::max(operand_term(operand, value), 0.0));
  return value < operand.target ? -root : root;
}

}  // namespace

double primary_wavelength(const std::vector<double>& wavelengths, std::uint64_t index) {
  return index < wavelengths.size() ? wavelengths[index] : kFallbackWavelength;
}

CountedRays counted_rays(const Surfaces& reference, const std::vector<double>& fields,
                         double wavelength, const FieldMode& mode, const SpotSampling& sampling,
                         RunControl* run) {
  CountedRays counted;
  counted.per_field.resize(fields.size());
  if (reference.empty()) return counted;
  const lumic::BuiltSystem built = lumic::build_system(reference, run);
  const SpotRays rays = merit_rays(reference, RayChoice{mode, nullptr, sampling, run});
  std::vector<lumic::SurfaceTrace> records;
  for (std::size_t f = 0; f < fields.size(); ++f) {
    const lumic::SurfaceTrace* image = trace_field(built.system, rays, wavelength, fields[f], records);
    if (image == nullptr) continue;
    const bool any = std::find(image->valid.begin(), image->valid.end(), std::uint8_t{1}) != image->valid.end();
    if (any) counted.per_field[f].assign(image->valid.begin(), image->valid.end());
  }
  return counted;
}

std::vector<double> spot_residuals(const Surfaces& surfaces, const std::vector<double>& fields,
                                   double wavelength, const RayChoice& rays) {
  return residuals_of_fields(surfaces, fields, all_fields(fields), wavelength, rays, Padding::none).values;
}

double rms_radius_of(const std::vector<double>& residuals) {
  double sum = 0.0;
  for (double r : residuals) sum += r * r;
  const double rays = residuals.empty() ? 1.0 : static_cast<double>(residuals.size()) / 2.0;
  return std::sqrt(sum / rays);
}

double operand_value(const Surfaces& surfaces, const std::vector<double>& fields, double wavelength,
                     const JsOperand& operand, const RayChoice& rays) {
  const std::string& kind = operand.kind;
  if (kind == "rms_spot") return spot_rms(surfaces, fields, wavelength, operand, rays);
  if (kind == "geo_spot") return geo_spot(surfaces, fields, wavelength, operand, rays);
  if (kind == "efl") return lumic::paraxial_trace(surfaces, wavelength, rays.run).efl;
  if (kind == "bfl") return lumic::paraxial_trace(surfaces, wavelength, rays.run).bfl;
  if (kind == "fno") {
    const double f = std::abs(lumic::paraxial_trace(surfaces, wavelength, rays.run).efl);
    const auto stop = first_stop_index(surfaces);
    if (!stop) return f / 2.0;
    const double sd = surfaces[*stop].sd;
    return sd > 0.0 ? f / (2.0 * sd) : std::numeric_limits<double>::infinity();
  }
  if (kind == "na") {
    const double f = std::abs(lumic::paraxial_trace(surfaces, wavelength, rays.run).efl);
    return f > kSmallestFocalLength ? stop_radius_or_unit(surfaces) / f : 0.0;
  }
  if (kind == "magnification") return paraxial_magnification(surfaces, wavelength, rays.mode, rays.run);
  if (kind == "total_track") {
    double sum = 0.0;
    for (const auto& s : surfaces) {
      if (!s.isImg) sum += s.thick;
    }
    return sum;
  }
  if (kind == "axial_color") {
    return lumic::paraxial_trace(surfaces, kLineF, rays.run).bfl -
           lumic::paraxial_trace(surfaces, kLineC, rays.run).bfl;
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
                   const std::vector<JsOperand>& operands, const RayChoice& rays) {
  if (operands.empty()) return rms_radius_of(spot_residuals(surfaces, fields, wavelength, rays));
  double sum = 0.0;
  for (const JsOperand& operand : operands) {
    sum += operand_term(operand, operand_value(surfaces, fields, wavelength, operand, rays));
  }
  return sum;
}

std::vector<double> merit_residuals(const Surfaces& surfaces, const std::vector<double>& fields,
                                    double wavelength, const std::vector<JsOperand>& operands,
                                    const RayChoice& rays) {
  if (operands.empty()) {
    return residuals_of_fields(surfaces, fields, all_fields(fields), wavelength, rays, Padding::zeros)
        .values;
  }
  std::vector<double> out;
  for (const JsOperand& operand : operands) {
    if (operand.kind != "rms_spot") {
      out.push_back(signed_root_of_term(operand, operand_value(surfaces, fields, wavelength, operand, rays)));
      continue;
    }
    const std::vector<std::size_t> indexes = operand_fields(fields, operand);
    if (indexes.empty()) {
      out.push_back(signed_root_of_term(operand, 0.0));
      continue;
    }
    const Residuals spot = residuals_of_fields(surfaces, fields, indexes, wavelength, rays, Padding::zeros);
    double squares = 0.0;
    for (double r : spot.values) squares += r * r;
    // The RMS radius: counted entries come two to a ray.
    const double counted_rays = std::max(static_cast<double>(spot.counted) / 2.0, 0.5);
    const double value = std::sqrt(squares / counted_rays);
    // Scaled so that the squares add up to the term; a spot of zero size keeps zeros.
    const double term = std::max(operand_term(operand, value), 0.0);
    const double scale = squares > 0.0 ? std::sqrt(term / squares) : 0.0;
    for (double r : spot.values) out.push_back(r * scale);
  }
  return out;
}

std::vector<double> collect_operand_values(const Surfaces& surfaces, const std::vector<double>& fields,
                                           double wavelength, const std::vector<JsOperand>& operands,
                                           const FieldMode& mode, const SpotSampling& sampling,
                                           RunControl* run) {
  const RayChoice rays{mode, nullptr, sampling, run};
  std::vector<double> values;
  values.reserve(operands.size());
  for (const JsOperand& operand : operands) {
    values.push_back(operand_value(surfaces, fields, wavelength, operand, rays));
    charge(run, 1.0);  // reads the stop of a list of operands that trace nothing
  }
  return values;
}

std::vector<double> get_operand_values(const Surfaces& surfaces, const std::vector<double>& fields,
                                       const std::vector<double>& wavelengths,
                                       std::uint64_t primary_wl_idx,
                                       const std::vector<JsOperand>& operands, const FieldMode& mode,
                                       const SpotSampling& sampling, RunControl* run) {
  return collect_operand_values(surfaces, fields, primary_wavelength(wavelengths, primary_wl_idx),
                                operands, mode, sampling, run);
}

}  // namespace kestrum
