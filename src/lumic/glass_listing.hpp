#pragma once
// What the catalogue commands compute: the sorted scan of every glass, the
// key search and the visible dispersion curve. Callers hold the catalogue's
// outer lock for the whole call.
#include <array>
#include <string>
#include <string_view>
#include <vector>

#include "lumic/glass_catalog.hpp"

namespace lumic {

// a before b when the full-Unicode upper-cased a is bytewise less.
bool name_upper_less(std::string_view a, std::string_view b);

// Every readable glass with nd ≥ 1, nd to 6 and vd to 4 decimals, sorted by
// name_upper_less; cached in the catalogue once non-empty.
std::vector<GlassSummary> glass_scan(GlassCatalog& catalog);

// Index keys containing the query's glass key (all keys for an empty query).
std::vector<std::string> glass_search(const GlassCatalog& catalog, std::string_view query);

// Summaries of the searched keys that can be looked up, unrounded, in search order.
std::vector<GlassSummary> glass_search_summaries(GlassCatalog& catalog, std::string_view query);

// 40 pairs [wavelength nm, index], 380 nm to exactly 750 nm.
using DispersionCurve = std::vector<std::array<double, 2>>;
DispersionCurve dispersion_curve(const GlassRecord& record);

}  // namespace lumic
