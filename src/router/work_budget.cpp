#include "router/work_budget.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <functional>

#include "router/args.hpp"

namespace kestrum {
namespace {

// Measured against a trace of the same length on one core (bench/).
constexpr double kAnswerNumberCost = 20.0;  // building and writing one number of an answer
constexpr double kSurfaceBuildCost = 30.0;  // resolving one surface's glass into a system
constexpr double kTransformCost = 2e5;      // one 256 x 256 Fourier transform
constexpr double kAimCost = 50.0;           // aiming a chief ray at the stop, per surface
constexpr double kCoefficientsPerSurface = 8.0;  // aspheric terms that cost one more crossing

constexpr double kMeritRays = 41.0;        // the polar pattern of the merits
constexpr double kFocusSearchMerits = 43.0;  // one focus-compensated tolerance merit
constexpr double kBestFocusSteps = 60.0;   // scan and refinement of the best-focus search

// What the arguments hold, read without binding them.
class Reading {
 public:
  explicit Reading(const RequestArgs& args) : args_(args), tree_(args.object()) {}

  // Elements of a list; 0 when absent, not a list or over its limit.
  double length(std::string_view key) const {
    const Json* list = find(key);
    return list != nullptr && list->is_array() ? static_cast<double>(list->size()) : 0.0;
  }

  // An unsigned argument, or `fallback` when absent or not one.
  double count(std::string_view key, double fallback) const {
    const Json* value = find(key);
    if (value == nullptr) return fallback;
    if (value->is_number_unsigned()) return static_cast<double>(value->get<std::uint64_t>());
    if (value->is_number_integer() && value->get<std::int64_t>() >= 0)
      return static_cast<double>(value->get<std::int64_t>());
    return fallback;
  }

  // Like `count`, within the range the command clamps it to.
  double clamped(std::string_view key, double fallback, double low, double high) const {
    return std::clamp(count(key, fallback), low, high);
  }

  bool flag(std::string_view key) const {
    const Json* value = find(key);
    return value != nullptr && value->is_boolean() && value->get<bool>();
  }

  std::string text(std::string_view key) const {
    const Json* value = find(key);
    return value != nullptr && value->is_string() ? value->get<std::string>() : std::string();
  }

  // Surfaces weighted by their aspheric terms, which each trace evaluates.
  double surfaces() const {
    if (args_.surfaces) {
      double weight = 0.0;
      for (const lumic::JsSurface& s : *args_.surfaces)
        weight += 1.0 + static_cast<double>(s.asphereCoeffs.size() + s.oddCoeffs.size()) /
                            kCoefficientsPerSurface;
      return weight;
    }
    const Json* list = find("surfaces");
    if (list == nullptr || !list->is_array()) return 0.0;
    double weight = 0.0;
    for (const Json& s : *list) {
      double terms = 0.0;
      if (s.is_object()) {
        for (const char* key : {"asphereCoeffs", "oddCoeffs"}) {
          const auto it = s.find(key);
          if (it != s.end() && it->is_array()) terms += static_cast<double>(it->size());
        }
      }
      weight += 1.0 + terms / kCoefficientsPerSurface;
    }
    return weight;
  }

  const Json* find(std::string_view key) const {
    if (!tree_.is_object()) return nullptr;
    const auto it = tree_.find(key);
    return it == tree_.end() ? nullptr : &*it;
  }

 private:
  const RequestArgs& args_;
  const Json& tree_;
};

double pupil_rays(double rings) { return 3.0 * rings * (rings + 1.0) + 1.0; }

// Rays of one spot of the spot diagram's sampling (`sampling`, `nRays`),
// `absent` naming the pattern when the request names none.
double sampled_rays(const Reading& in, std::string_view absent) {
  const std::string pattern = in.text("sampling").empty() ? std::string(absent) : in.text("sampling");
  const bool rings = pattern == "hexapolar" || pattern == "gq" || pattern == "gaussian_quadrature";
  return rings ? pupil_rays(in.clamped("nRays", 1, 1, 10)) : in.clamped("nRays", 50, 50, 500);
}

// One merit of the optimiser over a design: the operands' traces, or the
// spot of every field without operands; the spot diagram's rays when the
// request names its sampling, else the merit's own.
double merit_work(const Reading& in, double surfaces) {
  const double fields = in.length("fields");
  const double rays = in.text("sampling").empty() ? kMeritRays : sampled_rays(in, "hexapolar");
  const double field_trace = rays * surfaces + kSurfaceBuildCost * surfaces;
  const Json* operands = in.find("operands");
  if (operands == nullptr || !operands->is_array() || operands->empty()) return fields * field_trace;
  double work = 0.0;
  for (const Json& operand : *operands) {
    const Json* kind = operand.is_object() && operand.contains("kind") ? &operand["kind"] : nullptr;
    const bool spot = kind != nullptr && kind->is_string() &&
                      (kind->get<std::string>() == "rms_spot" || kind->get<std::string>() == "geo_spot");
    if (!spot) {
      work += surfaces;  // a paraxial trace or a look at one surface
      continue;
    }
    const bool one_field = operand.contains("field_idx") && operand["field_idx"].is_number();
    work += (one_field ? 1.0 : std::max(fields, 1.0)) * field_trace;
  }
  return work;
}

// One trace of a tolerance merit: a field's bundle through the perturbed
// model (its stop is read before each).
double tolerance_trace_work(double surfaces) { return kMeritRays * surfaces + kSurfaceBuildCost * surfaces; }

// One tolerance merit, focus-compensated and over the spectrum as asked.
double tolerance_merit_work(const Reading& in, double surfaces) {
  const double wavelengths = in.length("wavelengths");
  const double spectrum = in.flag("polychromatic") && wavelengths >= 2 ? wavelengths : 1.0;
  const double focus = in.flag("focusCompensator") ? kFocusSearchMerits : 1.0;
  return focus * spectrum * std::max(in.length("fields"), 1.0) * tolerance_trace_work(surfaces);
}

using Estimator = std::function<WorkEstimate(const Reading& in)>;

struct Estimate {
  std::string_view command;
  Estimator work;
  std::string_view fewer;  // what the user can lower
};

WorkEstimate whole(double total) { return {total, total}; }

const std::array<Estimate, 14>& estimators() {
  static const std::array<Estimate, 14> table{{
      {"spot_diagram",
       [](const Reading& in) {
         const double rays = sampled_rays(in, "hexapolar");
         const double spots = in.length("fields") * in.length("wavelengths");
         return whole(spots * rays * (in.surfaces() + 2.0 * kAnswerNumberCost));
       },
       "fields, wavelengths, rays or surfaces"},
      {"ray_fan",
       [](const Reading& in) {
         const double requested = in.count("nRays", 0);
         const double rays = requested < 22 ? 21 : std::min(requested, 101.0);
         // Each field and wavelength aims its chief ray, then traces two fans
         // whose rays answer a pupil position, an error and a flag (measured
         // as four numbers each).
         const double pairs = in.length("fields") * in.length("wavelengths");
         const double surfaces = in.surfaces();
         return whole(pairs * (kAimCost * surfaces + 2.0 * rays * (surfaces + 4.0 * kAnswerNumberCost)));
       },
       "fields, wavelengths, rays or surfaces"},
      {"trace_prescription",
       [](const Reading& in) {
         const double rays = in.clamped("nRays", 3, 3, 10001) * in.length("fields");
         // The answer holds every ray's point on every surface.
         return whole(rays * in.surfaces() * (1.0 + 3.0 * kAnswerNumberCost));
       },
       "fields, rays or surfaces"},
      {"chromatic_aberration",
       [](const Reading& in) {
         const double rays = 2.0 * in.clamped("nRays", 30, 30, 200) * in.length("fields");
         return whole((rays + 40.0) * in.surfaces());
       },
       "fields, rays or surfaces"},
      {"vignetting_map",
       [](const Reading& in) {
         return whole(in.clamped("nRays", 100, 100, 500) * in.clamped("nFieldSamples", 5, 5, 51) *
                      in.surfaces());
       },
       "rays, field samples or surfaces"},
      {"distortion_curve",
       [](const Reading& in) { return whole(in.clamped("nPoints", 5, 5, 51) * 4.0 * in.surfaces()); },
       "points or surfaces"},
      {"find_best_focus_rms",
       [](const Reading& in) {
         // Gaussian rings: 2 ⌊(3r + 1) / 2⌋ rays on each of r rings.
         const double rings = in.clamped("nRings", 3, 3, 12);
         const double rays = rings * 2.0 * std::floor((3.0 * rings + 1.0) / 2.0);
         return whole(kBestFocusSteps * in.length("fields") * in.length("wavelengths") * rays *
                      in.surfaces());
       },
       "fields, wavelengths, rings or surfaces"},
      {"wavefront_map",
       [](const Reading& in) {
         const double grid = in.clamped("gridSize", 16, 16, 64);
         // The pupil's rays, their path to the reference sphere and the fit.
         return whole(grid * grid * (4.0 * in.surfaces() + kAnswerNumberCost) + kTransformCost);
       },
       "surfaces"},
      {"through_focus_mtf",
       [](const Reading& in) {
         const double grid = in.clamped("gridSize", 8, 8, 32);
         return whole(in.clamped("nSteps", 5, 5, 61) * (grid * grid * in.surfaces() + kTransformCost));
       },
       "steps or surfaces"},
      {"get_operand_values",
       [](const Reading& in) { return whole(merit_work(in, in.surfaces())); },
       "operands, fields or surfaces"},
      {"compute_mtf_curves",
       [](const Reading& in) {
         const double surfaces = in.surfaces();
         const double wavefront = 64.0 * 64.0 * surfaces + kSurfaceBuildCost * surfaces;
         double field = wavefront + kTransformCost;  // FFT of the pupil function
         const double method = in.count("methodIdx", 0);
         if (method == 1) field = wavefront + 4.0 * kTransformCost;  // the Huygens sum, then its transform
         if (method == 2) field = 512.0 * surfaces;                  // a polar bundle
         if (method == 3) field = in.length("wavelengths") * (wavefront + 2.0 * kTransformCost);
         return WorkEstimate{in.length("fields") * field, method == 3 ? wavefront + 2.0 * kTransformCost : field};
       },
       "fields, wavelengths or surfaces"},
      {"optimize",
       [](const Reading& in) {
         // An iteration evaluates the merit once per variable and once more
         // (damped least squares), or once per member (differential evolution).
         const double variables = in.length("variables");
         const double population =
             std::clamp(in.count("popSize", std::clamp(10.0 * variables, 20.0, 200.0)), 4.0, 10000.0);
         const std::string method = in.text("method");
         const bool evolves = method == "de" || method == "hybrid";
         const double merits = evolves ? std::max(population, variables + 1.0) : variables + 1.0;
         const double iteration = merits * merit_work(in, in.surfaces());
         return WorkEstimate{iteration, iteration};
       },
       "variables, operands, fields or surfaces"},
      {"run_sensitivity",
       [](const Reading& in) {
         const double surfaces = in.surfaces();
         return WorkEstimate{(1.0 + 2.0 * in.length("specs")) * tolerance_merit_work(in, surfaces),
                             tolerance_trace_work(surfaces)};
       },
       "tolerances, fields, wavelengths or surfaces"},
      {"run_monte_carlo",
       [](const Reading& in) {
         const double samples = in.clamped("nSamples", 500, 10, 5000);
         const double surfaces = in.surfaces();
         return WorkEstimate{(1.0 + samples) * tolerance_merit_work(in, surfaces),
                             tolerance_trace_work(surfaces)};
       },
       "samples, fields, wavelengths or surfaces"},
  }};
  return table;
}

const Estimate* estimator_of(std::string_view command) {
  for (const Estimate& e : estimators())
    if (e.command == command) return &e;
  return nullptr;
}

std::string approximately(double value) {
  char text[32];
  const auto end = std::to_chars(text, text + sizeof text, value, std::chars_format::general, 2).ptr;
  return std::string(text, end);
}

}  // namespace

WorkEstimate estimate_work(std::string_view command, const RequestArgs& args) {
  const Estimate* estimate = estimator_of(command);
  if (estimate == nullptr) return {};
  return estimate->work(Reading(args));
}

std::optional<std::string> over_work_budget(const Command& command, const RequestArgs& args) {
  const Estimate* estimate = estimator_of(command.name);
  if (estimate == nullptr) return std::nullopt;
  const WorkEstimate work = estimate->work(Reading(args));
  double amount = 0.0;
  double allowed = 0.0;
  std::string_view what;
  if (command.name == "optimize") {
    // A run as long as the user wants, but a stop waits for one iteration.
    amount = work.piece;
    allowed = kCommandWorkLimit;
    what = " for one iteration";
  } else if (command.runs != Runs::task) {
    amount = work.total;
    allowed = kCommandWorkLimit;
  } else if (work.total > kTaskWorkLimit) {
    amount = work.total;
    allowed = kTaskWorkLimit;
  } else {
    amount = work.piece;
    allowed = kStopPieceWorkLimit;
    what = " between two readings of its stop";
  }
  if (!(amount > allowed)) return std::nullopt;
  return "command '" + command.name + "' asks for too much work" + std::string(what) + ": about " +
         approximately(amount) + " ray-surface crossings, more than the " + approximately(allowed) +
         " allowed for one request; use fewer " + std::string(estimate->fewer);
}

}  // namespace kestrum
