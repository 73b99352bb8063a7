#pragma once
// The glass engine: dispersion records, built-in glasses, the YAML catalogue,
// the custom-glass registry and the resolution of a glass name.
#include <optional>
#include <string>
#include <string_view>

#include "lumic/custom_glasses.hpp"
#include "lumic/dispersion.hpp"
#include "lumic/glass_catalog.hpp"
#include "lumic/run_control.hpp"

namespace lumic {

// Turns a surface's glass name into its dispersion: custom glasses first, then
// the catalogue, then the built-in glasses. None means air (index 1.0): empty
// names, "air" and "mirror" (ASCII case ignored), and names nobody knows.
// Thread-safe; never fails. Uses the process-wide registry and catalogue.
// Counts its work to `run` (see glass_lookup_work).
std::optional<SellmeierCoeffs> resolve_glass(const std::string& name, kestrum::RunControl* run = nullptr);

// The work of resolving one name, in crossings: each of the three sources
// folds the name's letters once, about a crossing per byte on one core.
inline double glass_lookup_work(std::string_view name) { return 5.0 + static_cast<double>(name.size()); }

// The same against a given registry and catalogue.
std::optional<SellmeierCoeffs> resolve_glass(const std::string& name, const CustomGlassRegistry& customs,
                                             GuardedGlassCatalog& catalog);

// Stores a custom glass in the process-wide registry, or answers why it
// refused (see CustomGlassRegistry::add).
std::optional<std::string> register_custom_glass(const std::string& name, const SellmeierCoeffs& coeffs);

}  // namespace lumic
