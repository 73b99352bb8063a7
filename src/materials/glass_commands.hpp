#pragma once
// Bodies of the glass commands: plain functions over the process-wide glass
// catalogue and custom-glass registry.
#include <optional>
#include <string>
#include <vector>

#include "lumic/glass_listing.hpp"
#include "lumic/material_result.hpp"

namespace kestrum {

// Every catalogue glass, sorted, nd and vd rounded; never fails.
std::vector<lumic::GlassSummary> glass_catalog_scan();

// Glasses whose catalogue key contains the query's key, unsorted; never fails.
std::vector<lumic::GlassSummary> glass_catalog_search(const std::string& query);

// The index curve of one catalogue glass over 380-750 nm, or the lookup's error text.
lumic::MaterialResult<lumic::DispersionCurve> glass_get_dispersion(const std::string& name);

// Enters a glass into the custom registry, or answers why the registry
// refused it (a name too long, too many glasses).
std::optional<std::string> register_custom_glass(const std::string& name, double b1, double b2, double b3,
                                                 double c1, double c2, double c3);

}  // namespace kestrum
