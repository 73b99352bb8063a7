#include "router/work_budget.hpp"

#include <algorithm>
#include <cstdint>

#include "lumic/catalog.hpp"
#include "lumic/system.hpp"
#include "lumic/trace.hpp"
#include "router/args.hpp"

namespace kestrum {

double work_limit(Runs runs) {
  switch (runs) {
    case Runs::main_thread:
    case Runs::file_thread: return kCommandWorkLimit;
    case Runs::task: return kTaskWorkLimit;
    case Runs::at_once: break;
  }
  return RunControl().work_limit();
}

const Json* UnboundArgs::find(std::string_view key) const {
  if (!tree_.is_object()) return nullptr;
  const auto it = tree_.find(key);
  return it == tree_.end() ? nullptr : &*it;
}

double UnboundArgs::length(std::string_view key) const {
  const Json* list = find(key);
  return list != nullptr && list->is_array() ? static_cast<double>(list->size()) : 0.0;
}

double UnboundArgs::count(std::string_view key, double fallback) const {
  const Json* value = find(key);
  if (value == nullptr) return fallback;
  if (const auto read = unsigned_within(*value, UINT64_MAX)) return static_cast<double>(*read);
  return fallback;
}

double UnboundArgs::clamped(std::string_view key, double fallback, double low, double high) const {
  return std::clamp(count(key, fallback), low, high);
}

std::uint64_t UnboundArgs::whole(std::string_view key) const {
  const Json* value = find(key);
  return value == nullptr ? 0 : unsigned_within(*value, UINT64_MAX).value_or(0);
}

bool UnboundArgs::flag(std::string_view key) const {
  const Json* value = find(key);
  return value != nullptr && value->is_boolean() && value->get<bool>();
}

std::string UnboundArgs::text(std::string_view key) const {
  const Json* value = find(key);
  return value != nullptr && value->is_string() ? value->get<std::string>() : std::string();
}

double UnboundArgs::surface_count() const {
  return args_.surfaces ? static_cast<double>(args_.surfaces->size()) : 0.0;
}

double UnboundArgs::ray_work() const {
  if (!ray_work_) {
    ray_work_ = 0.0;
    if (args_.surfaces)
      for (const lumic::JsSurface& s : *args_.surfaces) *ray_work_ += lumic::crossing_work(*lumic::make_shape(s));
  }
  return *ray_work_;
}

double UnboundArgs::glass_work() const {
  if (!glass_work_) {
    glass_work_ = 0.0;
    if (args_.surfaces)
      for (const lumic::JsSurface& s : *args_.surfaces) *glass_work_ += lumic::glass_lookup_work(s.glass);
  }
  return *glass_work_;
}

double bundle_work(const UnboundArgs& in, double rays, double numbers) {
  return rays * (in.ray_work() + numbers * kAnswerNumberWork) + lumic::kTraceSetupWork * in.surface_count();
}

WorkEstimate estimate_work(const Command& command, const RequestArgs& args) {
  if (!command.estimate) return {};
  return command.estimate(UnboundArgs(args));
}

std::optional<std::string> over_work_budget(const Command& command, const RequestArgs& args) {
  if (!command.estimate) return std::nullopt;
  const WorkEstimate work = command.estimate(UnboundArgs(args));
  const bool per_iteration = command.budget == Budget::per_iteration;
  const double amount = per_iteration ? work.iteration : work.total;
  const double allowed = per_iteration ? kCommandWorkLimit : work_limit(command.runs);
  if (!(amount > allowed)) return std::nullopt;
  return "command '" + command.name + "' asks for too much work" + (per_iteration ? " for one iteration" : "") +
         ": about " + work_text(amount) + " ray-surface crossings, more than the " + work_text(allowed) +
         " allowed for one request; use fewer " + std::string(command.fewer);
}

std::string work_limit_message(const Command& command, double limit) {
  return "command '" + command.name + "' reached its work limit of " + work_text(limit) +
         " ray-surface crossings before it finished; " +
         (command.fewer.empty() ? std::string("ask for less") : "use fewer " + std::string(command.fewer));
}

}  // namespace kestrum
