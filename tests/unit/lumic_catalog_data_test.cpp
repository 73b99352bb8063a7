// The shipped glass database: every file reads, and its formulas agree with
// the makers' catalogue values.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <set>

#include "lumic/catalog.hpp"
#include "lumic/glass_listing.hpp"
#include "lumic/glass_yaml.hpp"

namespace lumic {
namespace lumic_catalog_data_test {

// Runs the shipped glass database through the same loading, parsing and lookup code the library
// uses, reading from the source tree. The first test reads and parses each indexed file itself,
// sorts the misfits into three sets and requires them to equal the lists below, so the lists must
// be edited whenever a file or the parser changes what is supported. The other two go through a
// GuardedGlassCatalog, whose with() runs a function on the catalogue, and check listing and name
// resolution on known glasses.
const std::filesystem::path kShippedGlass = std::filesystem::path(KESTRUM_SOURCE_DIR) / "lumic/database/glass";

// Files of the shipped database that the two supported formulas cannot
// describe: tabulated-only or formula-1 glasses (not readable), formula-2
// files with a constant term (IRG) or a fourth term (hikari NICF/NIFS), whose
// extra numbers the six-number Sellmeier form has no room for.
const std::set<std::string> kUnreadable{"schott/B270.yml", "schott/BOROFLOAT33.yml", "schott/DURAN.yml",
                                        "schott/IRG23.yml", "schott/Lane.yml"};
const std::set<std::string> kConstantTerm{"schott/IRG22.yml", "schott/IRG24.yml", "schott/IRG25.yml",
                                          "schott/IRG26.yml", "schott/IRG27.yml"};
const std::set<std::string> kFourTerms{"hikari/NICF-A.yml", "hikari/NICF-U.yml", "hikari/NICF-V.yml",
                                       "hikari/NIFS-A.yml", "hikari/NIFS-S.yml", "hikari/NIFS-U.yml",
                                       "hikari/NIFS-V.yml"};

TEST(ShippedGlassData, EveryFileParsesAndAgreesWithItsSpecs) {
  GlassCatalog catalog = glass_db_load(kShippedGlass);
  ASSERT_GT(catalog.index().size(), 1500u);
  std::set<std::string> unreadable, constant_term, four_terms;
  std::size_t checked_specs = 0;
  for (const auto& [key, entry] : catalog.index()) {
    const std::string relative = entry.catalog + "/" + entry.path.filename().string();
    SCOPED_TRACE(relative);
    const auto text = read_glass_text(entry.path);
    ASSERT_TRUE(text) << text.error();
    const auto record = parse_yaml_glass(text.value(), key, entry.catalog);
    // Failures are collected instead of asserted, so one run reports the whole difference from the
    // expected list.
    if (!record) {
      unreadable.insert(relative);
      continue;
    }
    // The text is parsed a second time because extra coefficients have to be seen in the raw list;
    // the record has no room for them.
    const YAML::Node root = YAML::Load(text.value());
    bool off_model = false;
    for (const auto& data : root["DATA"]) {
      const std::string type = data["type"].as<std::string>();
      // The first formula entry decides and ends the loop; tabulated entries before it are passed
      // over.
      if (!type.starts_with("formula")) continue;
      if (type == "formula 2") {
        const auto numbers = yaml_number_list(data["coefficients"]);
        if (numbers.at(0) != 0.0) constant_term.insert(relative), off_model = true;
        // One constant plus three B, C pairs makes 1 + 3 * 2 = 7 numbers, so more than 7 means a
        // fourth term.
        if (numbers.size() > 7) four_terms.insert(relative), off_model = true;
      }
      break;
    }
    // Off-model glasses are left out, since their index from the reduced formula need not match
    // the catalogue nd.
    if (!off_model && root["SPECS"] && root["SPECS"]["nd"]) {
      EXPECT_NEAR(glass_index(record.value(), kLineD), *record.value().nd, 5e-5);
      ++checked_specs;
    }
  }
  // Equality works both ways: a newly unreadable file fails here, and so does a listed file that
  // has become readable.
  EXPECT_EQ(unreadable, kUnreadable);
  EXPECT_EQ(constant_term, kConstantTerm);
  EXPECT_EQ(four_terms, kFourTerms);
  // Without this floor the loop could skip every comparison and still pass.
  EXPECT_GT(checked_specs, 1500u);
}

TEST(ShippedGlassData, ScanListsSchottNbk7WithItsCatalogueValues) {
  GuardedGlassCatalog catalog(kShippedGlass);
  const auto scan = catalog.with([](GlassCatalog& c) { return glass_scan(c); });
  const auto it = std::find_if(scan.begin(), scan.end(), [](const GlassSummary& s) { return s.name == "N-BK7"; });
  ASSERT_NE(it, scan.end());
  EXPECT_EQ(*it, (GlassSummary{"N-BK7", "schott", 1.5168, 64.17}));
  EXPECT_TRUE(std::is_sorted(scan.begin(), scan.end(), [](const GlassSummary& a, const GlassSummary& b) {
    return name_upper_less(a.name, b.name);
  }));
}

TEST(ShippedGlassData, DemoDesignGlassesResolve) {
  GuardedGlassCatalog catalog(kShippedGlass);
  // With an empty registry no answer can come from a custom glass, and find_glass shows that the
  // catalogue itself holds the name.
  CustomGlassRegistry none;
  for (const char* name : {"N-SK15", "K10", "N-SSK2", "N-SK2", "F5", "N-LAK12", "SF4", "LF5", "SF1"}) {
    SCOPED_TRACE(name);
    const auto where = catalog.with([&](GlassCatalog& c) { return find_glass(c, name); });
    ASSERT_TRUE(where) << where.error();
    EXPECT_EQ(where.value().catalog, "schott");
    EXPECT_TRUE(resolve_glass(name, none, catalog));
  }
  // A hikari power-series glass is traced with its F/C fit.
  const auto llf6 = catalog.with([](GlassCatalog& c) { return find_glass(c, "E-LLF6"); });
  ASSERT_TRUE(llf6);
  EXPECT_EQ(llf6.value().catalog, "hikari");
  EXPECT_TRUE(std::holds_alternative<PowerSeriesFormula>(llf6.value().formula.value));
  const auto fit = resolve_glass("E-LLF6", none, catalog);
  ASSERT_TRUE(fit);
  // The fit is checked at F and C because it is made to meet the series there; between them it may
  // drift.
  EXPECT_NEAR(sellmeier_index(*fit, kLineF), 1.53933874, 1e-8);
  EXPECT_NEAR(sellmeier_index(*fit, kLineC), 1.52845675, 1e-8);
}

}  // namespace
}  // namespace lumic
