#include "lumic/custom_glasses.hpp"

#include "lumic/unicode_upper.hpp"

namespace lumic {

std::string custom_glass_key(std::string_view name) { return unicode_upper(name); }

void CustomGlassRegistry::add(std::string_view name, const SellmeierCoeffs& coeffs) {
  std::string key = custom_glass_key(name);  // built before locking
  std::lock_guard lock(lock_);
  glasses_.insert_or_assign(std::move(key), coeffs);
}

std::optional<SellmeierCoeffs> CustomGlassRegistry::find(std::string_view name) const {
  const std::string key = custom_glass_key(name);
  std::lock_guard lock(lock_);
  const auto it = glasses_.find(key);
  if (it == glasses_.end()) return std::nullopt;
  return it->second;
}

CustomGlassRegistry& custom_glass_registry() {
  static CustomGlassRegistry registry;
  return registry;
}

}  // namespace lumic
