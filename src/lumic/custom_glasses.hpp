#pragma once
// Glasses registered by the page, keyed by the upper-cased name.
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "lumic/dispersion.hpp"

namespace lumic {

// A custom-glass key: upper-cased (full Unicode), nothing else changed.
std::string custom_glass_key(std::string_view name);

class CustomGlassRegistry {
 public:
  // Adds or replaces the glass under the name's key.
  void add(std::string_view name, const SellmeierCoeffs& coeffs);
  std::optional<SellmeierCoeffs> find(std::string_view name) const;

 private:
  mutable std::mutex lock_;
  std::unordered_map<std::string, SellmeierCoeffs> glasses_;
};

// The process-wide registry, created empty on first use and never cleared.
CustomGlassRegistry& custom_glass_registry();

}  // namespace lumic
