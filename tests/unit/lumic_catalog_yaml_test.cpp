// Reading glass files: number lists, formulas, SPECS and the failure texts.
#include <gtest/gtest.h>

#include <clocale>
#include <cmath>
#include <variant>

#include "lumic/glass_yaml.hpp"

namespace lumic {
namespace lumic_catalog_yaml_test {

constexpr const char* kBk7Coefficients =
    "0 1.03961212 0.00600069867 0.231792344 0.0200179144 1.01046945 103.560653";

std::string formula_file(const std::string& type, const std::string& coefficients) {
  return "DATA:\n  - type: " + type + "\n    coefficients: " + coefficients + "\n";
}

std::string parse_error(const std::string& text, const std::string& name = "X") {
  const auto result = parse_yaml_glass(text, name, "schott");
  return result ? std::string("<parsed>") : result.error();
}

TEST(YamlNumberList, KeepsWhatParsesInOrder) {
  struct Case {
    const char* yaml;  // the value of key v
    std::vector<double> expected;
  };
  const Case cases[] = {
      {"0 1.5 -2e-3", {0, 1.5, -2e-3}},
      {"\"1, 2, 3\"", {3}},
      {"1.03961212", {1.03961212}},
      {"[1, 2]", {}},
      {"{a: 1}", {}},
      {"~", {}},
      {"", {}},
      {"true", {}},
      {"'+4 x 5e1 .5 6.'", {4, 50, 0.5, 6}},
      {"!custom 1 2", {}},
      {"\"1\u00a02\u20033\"", {1, 2, 3}},  // no-break and em spaces split too
      {"0x10 1e 1.2.3 +-1", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.yaml);
    const YAML::Node root = YAML::Load(std::string("v: ") + c.yaml);
    EXPECT_EQ(yaml_number_list(root["v"]), c.expected);
  }
}

TEST(YamlNumberList, InfinityAndNotANumberInAnyCase) {
  const auto numbers = yaml_number_list(YAML::Load("v: inf -Infinity NaN .inf")["v"]);
  ASSERT_EQ(numbers.size(), 3u);  // ".inf" inside a longer text is not a number
  EXPECT_EQ(numbers[0], INFINITY);
  EXPECT_EQ(numbers[1], -INFINITY);
  EXPECT_TRUE(std::isnan(numbers[2]));
  EXPECT_EQ(yaml_number_list(YAML::Load("v: -.inf")["v"]), std::vector<double>{-INFINITY});
}

TEST(ParseDecimal, IgnoresTheProcessLocale) {
  // A comma locale must not change how 1.5168 reads.
  const char* previous = std::setlocale(LC_NUMERIC, nullptr);
  const std::string saved = previous ? previous : "C";
  if (std::setlocale(LC_NUMERIC, "de_DE.UTF-8") == nullptr) std::setlocale(LC_NUMERIC, "fr_FR.UTF-8");
  EXPECT_EQ(parse_decimal("1.5168"), 1.5168);
  EXPECT_EQ(parse_decimal("1e999"), INFINITY);
  EXPECT_EQ(parse_decimal("-1e-999"), -0.0);
  EXPECT_FALSE(parse_decimal("1,5"));
  EXPECT_FALSE(parse_decimal("nan(1)"));
  std::setlocale(LC_NUMERIC, saved.c_str());
}

TEST(ParseYamlGlass, FormulaTwoIsSellmeierWithTheFirstNumberUnused) {
  for (const char* lead : {"0", "0.5"}) {
    SCOPED_TRACE(lead);
    std::string coefficients = kBk7Coefficients;
    coefficients.replace(0, 1, lead);
    const auto result = parse_yaml_glass(formula_file("formula 2", coefficients), "N-BK7", "schott");
    ASSERT_TRUE(result) << result.error();
    const auto& f = std::get<SellmeierFormula>(result.value().formula.value);
    EXPECT_EQ(f.b1, 1.03961212);
    EXPECT_EQ(f.c1, 0.00600069867);
    EXPECT_EQ(f.b2, 0.231792344);
    EXPECT_EQ(f.c2, 0.0200179144);
    EXPECT_EQ(f.b3, 1.01046945);
    EXPECT_EQ(f.c3, 103.560653);
    EXPECT_EQ(result.value().name, "N-BK7");
    EXPECT_EQ(result.value().catalog, "schott");
    // No SPECS: nd and vd from the formula.
    EXPECT_NEAR(*result.value().nd, 1.5168001, 2e-7);
    EXPECT_NEAR(*result.value().vd, 64.1664, 1e-3);
  }
}

TEST(ParseYamlGlass, FormulaThreeIsPowerSeriesOfCompletePairs) {
  const auto result = parse_yaml_glass(formula_file("formula 3", "2.27 -0.0101 2 0.0107 -2 5"), "G", "hikari");
  ASSERT_TRUE(result) << result.error();
  const auto& f = std::get<PowerSeriesFormula>(result.value().formula.value);
  EXPECT_EQ(f.a, 2.27);
  ASSERT_EQ(f.terms.size(), 2u);
  EXPECT_EQ(f.terms[0].coefficient, -0.0101);
  EXPECT_EQ(f.terms[0].power, 2);
  EXPECT_EQ(f.terms[1].coefficient, 0.0107);
  EXPECT_EQ(f.terms[1].power, -2);

  const auto empty = parse_yaml_glass("DATA:\n  - type: formula 3\n", "E", "hoya");
  ASSERT_TRUE(empty);
  EXPECT_EQ(std::get<PowerSeriesFormula>(empty.value().formula.value).a, 1.0);
}

TEST(ParseYamlGlass, SpecsAndWavelengthRange) {
  const std::string base = formula_file("formula 2", kBk7Coefficients) + "    wavelength_range: 0.31 2.4\n";
  const auto nd_only = parse_yaml_glass(base + "SPECS:\n  nd: 1.6\n", "G", "schott");
  ASSERT_TRUE(nd_only) << nd_only.error();
  EXPECT_EQ(*nd_only.value().nd, 1.6);
  // vd with the stored nd: (1.6 − 1)/(nF − nC) of the formula.
  const double spread = (1.5168001 - 1.0) / 64.16641;
  EXPECT_NEAR(*nd_only.value().vd, 0.6 / spread, 2e-3);
  EXPECT_EQ(nd_only.value().wavelength_range, std::make_pair(0.31, 2.4));

  const auto both = parse_yaml_glass(base + "SPECS:\n  nd: 1.5168\n  Vd: 64.17\n  other: [x]\n", "G", "schott");
  ASSERT_TRUE(both);
  EXPECT_EQ(*both.value().nd, 1.5168);
  EXPECT_EQ(*both.value().vd, 64.17);

  const auto null_specs = parse_yaml_glass(formula_file("formula 2", kBk7Coefficients) + "SPECS:\n  nd: ~\n",
                                           "G", "schott");
  ASSERT_TRUE(null_specs);
  EXPECT_NEAR(*null_specs.value().nd, 1.5168001, 2e-7);
  const auto no_range = parse_yaml_glass(formula_file("formula 2", kBk7Coefficients), "G", "schott");
  EXPECT_EQ(no_range.value().wavelength_range, std::make_pair(0.3, 2.5));
}

TEST(ParseYamlGlass, FirstFormulaEntryDecides) {
  const std::string tabulated_first =
      "DATA:\n  - type: tabulated nk\n    data: 0.5 1.5 0\n  - type: formula 2\n    coefficients: " +
      std::string(kBk7Coefficients) + "\n";
  EXPECT_TRUE(parse_yaml_glass(tabulated_first, "G", "schott"));
  const std::string formula1_first = "DATA:\n  - type: formula 1\n    coefficients: 0 1 0.01\n"
                                     "  - type: formula 2\n    coefficients: " +
                                     std::string(kBk7Coefficients) + "\n";
  EXPECT_EQ(parse_error(formula1_first), "Unsupported formula type 1 for X");
}

TEST(ParseYamlGlass, FailureTexts) {
  struct Case {
    std::string text;
    std::string expected;  // exact text, or a prefix when it ends in ": "
  };
  const Case cases[] = {
      {"", "No DATA section for X"},
      {"# only a comment\n", "No DATA section for X"},
      {"DATA: ~\n", "No DATA section for X"},
      {"DATA:\n  - type: tabulated n\n", "No formula entry for X"},
      {"DATA:\n  - type: Formula 2\n", "No formula entry for X"},
      {"DATA: []\n", "No formula entry for X"},
      {"DATA:\n  - type: formula\n", "Can't parse formula type from 'formula'"},
      {"DATA:\n  - type: formula -2\n", "Can't parse formula type from 'formula -2'"},
      {"DATA:\n  - type: formula +4\n", "Unsupported formula type 4 for X"},
      {"DATA:\n  - type: formula 99999999999\n", "Can't parse formula type from 'formula 99999999999'"},
      {"DATA: [\n", "YAML parse error for X: "},
      {"DATA: []\nDATA: []\n", "YAML parse error for X: "},
      {"DATA:\n  - type: formula 2\n    type: formula 3\n", "YAML parse error for X: "},
      {"SPECS:\n  nd: 1\n  nd: 2\nDATA: []\n", "YAML parse error for X: "},
      {"- 1\n- 2\n", "YAML parse error for X: "},
      {"DATA: 5\n", "YAML parse error for X: "},
      {"DATA:\n  - 5\n", "YAML parse error for X: "},
      {"SPECS: [1]\nDATA: []\n", "YAML parse error for X: "},
      {"SPECS:\n  nd: abc\n", "YAML parse error for X: "},
      {"DATA: []\n---\nDATA: []\n", "YAML parse error for X: "},
      {std::string(100000, '['), "YAML parse error for X: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text.substr(0, 60));
    const std::string error = parse_error(c.text);
    if (c.expected.ends_with(": ")) {
      EXPECT_TRUE(error.starts_with(c.expected)) << error;
      EXPECT_GT(error.size(), c.expected.size()) << "the reader's own words follow";
    } else {
      EXPECT_EQ(error, c.expected);
    }
  }
}

// A glass file of 8 nodes (the mapping, DATA, its list, the entry and its two
// pairs) and a list "X" of `count` numbers: 10 + count nodes in all.
std::string glass_with_list(std::size_t count, bool flow) {
  std::string text = "DATA:\n  - type: formula 2\n    coefficients: 0 1 0.01\nX:" + std::string(flow ? " [" : "\n");
  for (std::size_t i = 0; i < count; ++i) text += flow ? (i ? ", 1" : "1") : "  - 1\n";
  return text + (flow ? "]\n" : "");
}

// Files are counted node by node before any tree is built: up to the budget
// they read as ever, one node more is refused with the budget named.
TEST(ParseYamlGlass, NodesPastTheBudgetAreRefused) {
  ASSERT_EQ(kMaxGlassYamlNodes, 10'000u);
  const std::string refused = "YAML parse error for X: more than 10000 nodes, the limit for a glass file";
  for (const bool flow : {true, false}) {
    SCOPED_TRACE(flow ? "flow list" : "block list");
    const auto at_budget = parse_yaml_glass(glass_with_list(9'990, flow), "X", "schott");
    ASSERT_TRUE(at_budget) << at_budget.error();
    EXPECT_EQ(std::get<SellmeierFormula>(at_budget.value().formula.value).b1, 1.0);
    EXPECT_EQ(parse_error(glass_with_list(9'991, flow)), refused);
  }
  // Aliases count as nodes of their own; mappings count with their keys.
  std::string aliases = "DATA: []\nA: &a 1\nL: [";
  for (int i = 0; i < 10'000; ++i) aliases += "*a, ";
  EXPECT_EQ(parse_error(aliases + "*a]\n"), refused);
  std::string map = "DATA: []\nM: {";
  for (int i = 0; i < 5'000; ++i) map += "k" + std::to_string(i) + ": 1, ";
  EXPECT_EQ(parse_error(map + "z: 1}\n"), refused);
}

// Scalar text counts against the budget whatever the node count: one scalar
// of millions of numbers is one node. Up to the budget a file reads as ever.
TEST(ParseYamlGlass, ScalarTextPastTheBudgetIsRefused) {
  ASSERT_EQ(kMaxGlassYamlScalarBytes, 262'144u);
  ASSERT_EQ(kMaxGlassYamlBytes, 1'048'576u);
  // The scalars DATA, type, formula 2, coefficients, 0 1 0.01 and X take 38 bytes.
  const auto with_scalar = [](std::size_t length, const std::string& style) {
    const std::string head = "DATA:\n  - type: formula 2\n    coefficients: 0 1 0.01\nX: ";
    if (style == "plain") return head + std::string(length, '7') + "\n";
    if (style == "numbers") {  // "1 1 1 ... 1": the coefficients a forged file would carry
      std::string numbers(length, ' ');
      for (std::size_t i = 0; i < length; i += 2) numbers[i] = '1';
      return head + numbers + "\n";
    }
    return head + "|\n  " + std::string(length, '7') + "\n";  // a block scalar keeps no line end when cut here
  };
  const std::string scalars = "YAML parse error for X: scalars of more than 262144 bytes, the limit for a glass file";
  const std::string bytes = "YAML parse error for X: more than 1048576 bytes, the limit for a glass file";
  struct Case {
    std::string text;
    std::string expected;  // "<parsed>" when read
  };
  const Case cases[] = {
      {with_scalar(262'144 - 38, "plain"), "<parsed>"},
      {with_scalar(262'144 - 37, "plain"), scalars},
      {with_scalar(262'144 - 37, "numbers"), scalars},
      {with_scalar(262'144 - 38 - 1, "block"), "<parsed>"},  // a block scalar keeps its final line end
      {with_scalar(262'144 - 37, "block"), scalars},
      // A file too long to scan: refused on its size, before the parser runs.
      {formula_file("formula 2", kBk7Coefficients) + "# " + std::string(1'048'576, 'c') + "\n", bytes},
      {formula_file("formula 2", std::string(7'800'000, '1')), bytes},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text.substr(0, 80) + " (" + std::to_string(c.text.size()) + " bytes)");
    EXPECT_EQ(parse_error(c.text), c.expected);
  }
}

TEST(ParseYamlGlass, TypeErrorsNameTheRecord) {
  EXPECT_NE(parse_error("- 1\n").find("struct YamlGlass"), std::string::npos);
  EXPECT_NE(parse_error("DATA:\n  - [1]\n").find("struct YamlDataEntry"), std::string::npos);
  EXPECT_NE(parse_error("SPECS: 3\n").find("struct YamlSpecs"), std::string::npos);
  EXPECT_NE(parse_error("DATA: []\nDATA: []\n").find("duplicate field `DATA`"), std::string::npos);
  // The name is written as the caller spelled it.
  EXPECT_EQ(parse_error("", "<b>n bk7</b>"), "No DATA section for <b>n bk7</b>");
}

}  // namespace
}  // namespace lumic
