/*
 * Forwards glass requests to the shared catalogue and the custom-glass registry. Catalogue reads
 * run inside a callback given to with(), which supplies the catalogue reference they work on.
 */
#include "materials/glass_commands.hpp"

#include "lumic/catalog.hpp"

namespace kestrum {

std::vector<lumic::GlassSummary> glass_catalog_scan() {
  return lumic::glass_catalog().with([](lumic::GlassCatalog& c) { return lumic::glass_scan(c); });
}

std::vector<lumic::GlassSummary> glass_catalog_search(const std::string& query) {
  return lumic::glass_catalog().with(
      [&](lumic::GlassCatalog& c) { return lumic::glass_search_summaries(c, query); });
}

lumic::MaterialResult<lumic::DispersionCurve> glass_get_dispersion(const std::string& name) {
  // The stated return type lets the error and the curve both convert to one result type.
  return lumic::glass_catalog().with([&](lumic::GlassCatalog& c) -> lumic::MaterialResult<lumic::DispersionCurve> {
    auto record = lumic::find_glass(c, name);
    if (!record) return lumic::material_error(record.error());
    return lumic::dispersion_curve(record.value());
  });
}

std::optional<std::string> register_custom_glass(const std::string& name, double b1, double b2, double b3,
                                                 double c1, double c2, double c3) {
  // The lumic qualifier selects the registry function rather than this one of the same name.
  return lumic::register_custom_glass(name, lumic::SellmeierCoeffs{b1, b2, b3, c1, c2, c3});
}

}  // namespace kestrum
