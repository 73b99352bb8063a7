// The glass commands through the router, on a glass folder of the test's own.
// Each test runs in its own process, so the folder cell is still free.
#include <gtest/gtest.h>

#include "fixtures/glass/temp_folder.hpp"
#include "lumic/catalog.hpp"
#include "lumic/glass_dir.hpp"
#include "router/command.hpp"

namespace kestrum {
namespace materials_glass_commands_test {

// Both glasses in the fixture share this text, so replies can differ only in name and catalog.
constexpr const char* kBk7File =
    "DATA:\n  - type: formula 2\n    coefficients: 0 1.03961212 0.00600069867 0.231792344 0.0200179144 "
    "1.01046945 103.560653\nSPECS:\n  nd: 1.5168\n  Vd: 64.17\n";

class GlassCommands : public ::testing::Test {
 protected:
  // Writes the glass files before pointing the library at the folder. A failed ASSERT here makes
  // gtest skip the test body, so no test runs against another folder.
  void SetUp() override {
    tree.write("schott/N-BK7.yml", kBk7File);
    tree.write("ohara/S-FSL5.yml", kBk7File);
    ASSERT_TRUE(lumic::set_glass_dir_override(tree.path().string()));
  }

  Reply run(const char* name, const Json& args) {
    const Command* command = find_command(name);
    EXPECT_NE(command, nullptr) << name;
    if (command == nullptr) return Reply{};
    NullEventSink sink;
    RunControl control;
    CommandContext context{sink, control};
    return run_command(*command, args, context);
  }

  // A member rather than a local of SetUp, so it lives as long as the test that reads the folder.
  kestrum_test::TempFolder tree;
};

TEST_F(GlassCommands, ScanWritesSummariesInKeyOrderWhateverKeysComeWithIt) {
  // Scan takes no arguments, so even a "query" of the wrong type is ignored. In the reply N-BK7
  // comes first although its catalog, schott, sorts after ohara.
  const Reply reply = run("glass_catalog_scan", Json{{"query", 1}, {"extra", "x"}});
  ASSERT_TRUE(reply.ok) << reply.text;
  EXPECT_EQ(reply.text,
            R"([{"name":"N-BK7","catalog":"schott","nd":1.5168,"vd":64.17},)"
            R"({"name":"S-FSL5","catalog":"ohara","nd":1.5168,"vd":64.17}])");
}

TEST_F(GlassCommands, SearchBindsItsQuery) {
  // The lower-case fragment matches inside S-FSL5, so the search ignores case and is not tied to
  // the start of the name.
  const Reply reply = run("glass_catalog_search", Json{{"query", "fsl"}});
  ASSERT_TRUE(reply.ok) << reply.text;
  // The search names a glass by its key (no rounding, no sorting).
  EXPECT_EQ(reply.text, R"([{"name":"S-FSL5","catalog":"ohara","nd":1.5168,"vd":64.17}])");
  // Unlike scan, search requires its argument, and the refusal must mention it.
  const Reply missing = run("glass_catalog_search", Json::object());
  EXPECT_FALSE(missing.ok);
  EXPECT_NE(missing.text.find("query"), std::string::npos);
}

TEST_F(GlassCommands, DispersionAnswersFortyPairsOrTheLookupText) {
  // The lower-case name finds the file N-BK7.yml, so lookup by name ignores case as well.
  const Reply reply = run("glass_get_dispersion", Json{{"name", "n-bk7"}});
  ASSERT_TRUE(reply.ok) << reply.text;
  const Json pairs = Json::parse(reply.text);
  ASSERT_EQ(pairs.size(), 40u);
  EXPECT_EQ(pairs[0][0].get<double>(), 380.0);
  // Worked from the file's coefficients at 0.38 micrometres: n squared = 1 + 1.0847 + 0.2691 -
  // 0.0014 = 2.3524, and its root is about 1.5337.
  EXPECT_NEAR(pairs[0][1].get<double>(), 1.53374487, 1e-8);
  EXPECT_EQ(pairs[39][0].get<double>(), 750.0);

  // Dispersion answers from the catalog alone: after this call the custom name is still reported
  // as not found, with its markup unescaped.
  run("register_custom_glass",
      Json{{"name", "<i>only custom</i>"}, {"b1", 1.0}, {"b2", 0}, {"b3", 0}, {"c1", 0.01}, {"c2", 1}, {"c3", 1}});
  const Reply custom = run("glass_get_dispersion", Json{{"name", "<i>only custom</i>"}});
  EXPECT_FALSE(custom.ok);
  EXPECT_EQ(custom.text, "Glass '<i>only custom</i>' not found in catalog");
}

TEST_F(GlassCommands, RegisterCustomGlassAnswersNullAndTakesEffect) {
  const Reply reply = run("register_custom_glass", Json{{"name", "n-caf2"},
                                                        {"b1", 0.5675888},
                                                        {"b2", 0.4710914},
                                                        {"b3", 3.8484723},
                                                        {"c1", 0.00252643},
                                                        {"c2", 0.01007833},
                                                        {"c3", 1200.556}});
  ASSERT_TRUE(reply.ok) << reply.text;
  EXPECT_EQ(reply.text, "null");
  // Registered as "n-caf2" and resolved in upper case, so the registry ignores case. The glass
  // folder holds no file of that name.
  const auto coeffs = lumic::resolve_glass("N-CAF2");
  ASSERT_TRUE(coeffs);
  EXPECT_EQ(coeffs->c3, 1200.556);

  // Here b3 is the text "0", which must be refused by name rather than converted; the integers
  // beside it are acceptable numbers.
  const Reply refused = run("register_custom_glass", Json{{"name", "x"}, {"b1", 1}, {"b2", 0}, {"b3", "0"},
                                                          {"c1", 0}, {"c2", 1}, {"c3", 1}});
  EXPECT_FALSE(refused.ok);
  EXPECT_NE(refused.text.find("'b3'"), std::string::npos) << refused.text;

  // The registry's own refusal is the page's error text.
  const Reply too_long = run("register_custom_glass", Json{{"name", std::string(300, 'n')}, {"b1", 1}, {"b2", 0},
                                                           {"b3", 0}, {"c1", 0}, {"c2", 1}, {"c3", 1}});
  EXPECT_FALSE(too_long.ok);
  // The limit counts bytes: 300 one-byte letters exceed it by 44. The integer coefficients bind
  // without trouble, so the call gets as far as the length check.
  EXPECT_EQ(too_long.text, "custom glass name too long: 300 bytes, the limit is 256 bytes");
}

}  // namespace
}  // namespace kestrum
