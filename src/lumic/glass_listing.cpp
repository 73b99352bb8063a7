/*
 * Answers list, search and curve requests from the catalogue's index and records. The full scan
 * loads files directly and keeps only its own rounded summaries, while the search summaries go
 * through find_glass and so fill the parsed-glass cache.
 */
#include "lumic/glass_listing.hpp"

#include <algorithm>
#include <cmath>

#include "lumic/glass_yaml.hpp"
#include "lumic/unicode_upper.hpp"

namespace lumic {
namespace {

// Rounds to a multiple of 1/scale, halves away from zero.
double round_to(double value, double scale) { return std::round(value * scale) / scale; }

}  // namespace

bool name_upper_less(std::string_view a, std::string_view b) {
  // std::string's comparison is bytewise (char_traits<char> compares as unsigned char).
  return unicode_upper(a) < unicode_upper(b);
}

std::vector<GlassSummary> glass_scan(GlassCatalog& catalog) {
  if (!catalog.scan_cache().empty()) return catalog.scan_cache();
  std::vector<GlassSummary> list;
  for (const auto& [key, entry] : catalog.index()) {
    const auto record = load_glass_file(catalog, key, entry, key);
    if (!record) continue;
    // parse_yaml_glass sets nd in every record it returns, so the dereference holds.
    const double nd = *record.value().nd;
    // Written as a negation so that a NaN index is dropped too.
    if (!(nd >= 1.0)) continue;
    const double vd = glass_abbe(record.value());
    // The name as the file spells it, not the key.
    list.push_back(GlassSummary{entry.path.stem().string(), entry.catalog, round_to(nd, 1e6), round_to(vd, 1e4)});
  }
  // The index is a hash map with no useful order, so the list has to be sorted.
  std::stable_sort(list.begin(), list.end(),
                   [](const GlassSummary& a, const GlassSummary& b) { return name_upper_less(a.name, b.name); });
  catalog.scan_cache() = list;
  return list;
}

std::vector<std::string> glass_search(const GlassCatalog& catalog, std::string_view query) {
  const std::string q = glass_key(query);
  std::vector<std::string> keys;
  for (const auto& [key, entry] : catalog.index()) {
    if (key.find(q) != std::string::npos) keys.push_back(key);
  }
  return keys;
}

std::vector<GlassSummary> glass_search_summaries(GlassCatalog& catalog, std::string_view query) {
  std::vector<GlassSummary> list;
  for (const std::string& key : glass_search(catalog, query)) {
    // The key serves as the name, so a glass parsed here is reported under its key; one cached
    // earlier keeps the name it was parsed with.
    auto record = find_glass(catalog, key);
    if (!record) continue;
    const GlassRecord& r = record.value();
    list.push_back(GlassSummary{r.name, r.catalog, *r.nd, glass_abbe(r)});
  }
  return list;
}

DispersionCurve dispersion_curve(const GlassRecord& record) {
  DispersionCurve curve;
  curve.reserve(40);
  for (int i = 0; i < 40; ++i) {
    // Multiplying before dividing makes the last point exact: i = 39 gives 14430 / 39 + 380 = 750.
    // The index is then asked for in micrometres.
    const double wavelength_nm = static_cast<double>(i) * 370.0 / 39.0 + 380.0;
    curve.push_back({wavelength_nm, glass_index(record, wavelength_nm / 1000.0)});
  }
  return curve;
}

}  // namespace lumic
