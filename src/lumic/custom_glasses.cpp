/*
 * Keeps custom glasses in a mutex-guarded map under upper-cased names, so add and find must both
 * build their keys with custom_glass_key to meet.
 */
#include "lumic/custom_glasses.hpp"

#include "lumic/unicode_upper.hpp"

namespace lumic {

std::string custom_glass_key(std::string_view name) { return unicode_upper(name); }

std::optional<std::string> CustomGlassRegistry::add(std::string_view name, const SellmeierCoeffs& coeffs) {
  if (name.size() > kMaxCustomGlassNameBytes) {
    return "custom glass name too long: " + std::to_string(name.size()) + " bytes, the limit is " +
           std::to_string(kMaxCustomGlassNameBytes) + " bytes";
  }
  std::string key = custom_glass_key(name);  // built before locking
  std::lock_guard lock(lock_);
  // A full registry still accepts a key it already holds, since replacing does not grow the map.
  if (glasses_.size() >= kMaxCustomGlasses && !glasses_.contains(key)) {
    return "too many custom glasses: the limit is " + std::to_string(kMaxCustomGlasses);
  }
  glasses_.insert_or_assign(std::move(key), coeffs);
  return std::nullopt;
}

std::optional<SellmeierCoeffs> CustomGlassRegistry::find(std::string_view name) const {
  const std::string key = custom_glass_key(name);
  std::lock_guard lock(lock_);
  const auto it = glasses_.find(key);
  if (it == glasses_.end()) return std::nullopt;
  // Returns a copy made under the lock, so a later replacement by another thread cannot change the
  // caller's coefficients.
  return it->second;
}

CustomGlassRegistry& custom_glass_registry() {
  static CustomGlassRegistry registry;
  return registry;
}

}  // namespace lumic
