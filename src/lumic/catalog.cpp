/*
 * Resolves a glass name to six Sellmeier coefficients by asking the custom registry, the catalogue
 * and the built-in table in that order and stopping at the first hit.
 */
#include "lumic/catalog.hpp"

namespace lumic {
namespace {

// Folds only `a`, so `b` must already be lower-case: "AIR" matches "air", but an upper-case letter
// in `b` could never match.
bool equals_ascii_ci(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char c = a[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != b[i]) return false;
  }
  return true;
}

}  // namespace

std::optional<SellmeierCoeffs> resolve_glass(const std::string& name, const CustomGlassRegistry& customs,
                                             GuardedGlassCatalog& catalog) {
  // Air and mirrors have no glass; nothing is trimmed.
  if (name.empty() || equals_ascii_ci(name, "air") || equals_ascii_ci(name, "mirror")) return std::nullopt;
  // Custom coefficients come back exactly as registered, whereas records from the two later
  // sources go through glass_one_term first.
  if (auto custom = customs.find(name)) return custom;
  // Each source holds its own lock only while it is consulted.
  auto from_catalog = catalog.with([&](GlassCatalog& c) -> std::optional<SellmeierCoeffs> {
    auto record = find_glass(c, name);
    if (!record) return std::nullopt;
    return glass_one_term(record.value());
  });
  if (from_catalog) return from_catalog;
  if (auto builtin = builtin_glass_lookup(name)) return glass_one_term(*builtin);
  return std::nullopt;
}

std::optional<SellmeierCoeffs> resolve_glass(const std::string& name) {
  return resolve_glass(name, custom_glass_registry(), glass_catalog());
}

std::optional<std::string> register_custom_glass(const std::string& name, const SellmeierCoeffs& coeffs) {
  return custom_glass_registry().add(name, coeffs);
}

}  // namespace lumic
