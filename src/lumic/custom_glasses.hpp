#pragma once
// Glasses registered by the page, keyed by the upper-cased name.
#include <cstddef>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "lumic/dispersion.hpp"

namespace lumic {

// A custom-glass key: upper-cased (full Unicode), nothing else changed.
std::string custom_glass_key(std::string_view name);

// A page registers its preset glasses and the user's own: a few dozen. The
// registry lives as long as the process, so what one may hold is bounded.
inline constexpr std::size_t kMaxCustomGlassNameBytes = 256;
inline constexpr std::size_t kMaxCustomGlasses = 10'000;

class CustomGlassRegistry {
 public:
  // Adds or replaces the glass under the name's key. Refuses, with the reason,
  // a name longer than kMaxCustomGlassNameBytes ("custom glass name too long:
  // <n> bytes, the limit is 256 bytes") and a new key once the registry holds
  // kMaxCustomGlasses ("too many custom glasses: the limit is 10000"); a
  // registered key may always be replaced.
  std::optional<std::string> add(std::string_view name, const SellmeierCoeffs& coeffs);
  std::optional<SellmeierCoeffs> find(std::string_view name) const;

 private:
  mutable std::mutex lock_;
  std::unordered_map<std::string, SellmeierCoeffs> glasses_;
};

// The process-wide registry, created empty on first use and never cleared.
CustomGlassRegistry& custom_glass_registry();

}  // namespace lumic
