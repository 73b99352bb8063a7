/*
 * Parses the YAML text of one glass file into a GlassRecord. The text first passes a size and node
 * budget without building a tree, then is loaded into nodes, checked for its shape and reduced to
 * the first formula entry. The coefficients of that entry become a Sellmeier or a power-series
 * formula. nd and Vd come from the file when given, else from the formula. Shape errors travel as
 * exceptions inside and leave parse_yaml_glass as error results.
 */
#include "lumic/glass_yaml.hpp"

#include <array>
#include <charconv>
#include <cmath>
#include <limits>
#include <istream>
#include <streambuf>
#include <stdexcept>
#include <system_error>

#include <yaml-cpp/eventhandler.h>

#include "lumic/unicode_upper.hpp"

namespace lumic {
namespace {

constexpr std::string_view kTagStr = "tag:yaml.org,2002:str";
constexpr std::string_view kTagInt = "tag:yaml.org,2002:int";
constexpr std::string_view kTagFloat = "tag:yaml.org,2002:float";

// A file that does not have the shape of a glass file.
class ShapeError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

bool equals_ascii_ci(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    // Folds ASCII letters only, so the result does not depend on the locale.
    const auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// yaml-cpp tags an untagged plain scalar "?" and a quoted one "!", which is how 1.5 is told from
// "1.5".
bool is_plain(const YAML::Node& node) { return node.Tag() == "?"; }

bool is_yaml_null_text(std::string_view s) {
  return s.empty() || s == "~" || s == "null" || s == "Null" || s == "NULL";
}

bool is_yaml_bool_text(std::string_view s) {
  return s == "true" || s == "True" || s == "TRUE" || s == "false" || s == "False" || s == "FALSE";
}

// YAML's own spellings of infinity and not-a-number (.inf, -.Inf, .NaN, ...).
std::optional<double> yaml_special_float(std::string_view s) {
  double sign = 1.0;
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
    sign = s.front() == '-' ? -1.0 : 1.0;
    s.remove_prefix(1);
  }
  if (s == ".inf" || s == ".Inf" || s == ".INF") return sign * std::numeric_limits<double>::infinity();
  // The sign test refuses "-.nan", while "+.nan" still passes.
  if (sign > 0 && (s == ".nan" || s == ".NaN" || s == ".NAN")) return std::numeric_limits<double>::quiet_NaN();
  return std::nullopt;
}

std::string mark_text(const YAML::Node& node) {
  const YAML::Mark m = node.Mark();
  if (m.is_null()) return "";
  // yaml-cpp counts lines and columns from zero, messages from one.
  return " at line " + std::to_string(m.line + 1) + " column " + std::to_string(m.column + 1);
}

// How a node reads in a type error.
std::string describe_node(const YAML::Node& node) {
  switch (node.Type()) {
    case YAML::NodeType::Null:
    case YAML::NodeType::Undefined:
      return "unit value";
    case YAML::NodeType::Sequence:
      return "sequence";
    case YAML::NodeType::Map:
      return "map";
    case YAML::NodeType::Scalar:
      break;
  }
  const std::string& s = node.Scalar();
  // Only plain scalars are read as null, boolean or number; a quoted "true" is described as a
  // string.
  if (is_plain(node)) {
    if (is_yaml_null_text(s)) return "unit value";
    if (is_yaml_bool_text(s)) return "boolean `" + s + "`";
    if (parse_decimal(s) || yaml_special_float(s)) return "floating point `" + s + "`";
  }
  return "string \"" + s + "\"";
}

// Never returns, which lets read_number_field end with this call and no return value.
[[noreturn]] void type_error(const std::string& path, const YAML::Node& node, std::string_view expected) {
  std::string prefix = path.empty() ? "" : path + ": ";
  throw ShapeError(prefix + "invalid type: " + describe_node(node) + ", expected " + std::string(expected) +
                   mark_text(node));
}

// A default-constructed node reads as null, so a field missing from its mapping and one written as
// null are treated alike.
bool is_null(const YAML::Node& node) {
  if (!node.IsDefined() || node.IsNull()) return true;
  return node.IsScalar() && is_plain(node) && is_yaml_null_text(node.Scalar());
}

// The values of the known keys of one mapping; a known key given twice fails.
template <std::size_t N>
std::array<YAML::Node, N> known_fields(const YAML::Node& map, const std::string& path,
                                       const std::array<std::string_view, N>& names) {
  std::array<YAML::Node, N> values;
  // Kept apart from the values, so a key whose first value was null still counts as given when it
  // comes again.
  std::array<bool, N> seen{};
  for (const auto& entry : map) {
    const YAML::Node& key = entry.first;
    // Keys that are not scalars, like names outside the list, are ignored.
    if (!key.IsScalar()) continue;
    for (std::size_t i = 0; i < N; ++i) {
      if (key.Scalar() != names[i]) continue;
      if (seen[i]) {
        std::string prefix = path.empty() ? "" : path + ": ";
        throw ShapeError(prefix + "duplicate field `" + std::string(names[i]) + "`" + mark_text(key));
      }
      seen[i] = true;
      values[i] = entry.second;
    }
  }
  return values;
}

std::optional<double> read_number_field(const YAML::Node& node, const std::string& path) {
  if (is_null(node)) return std::nullopt;
  if (node.IsScalar()) {
    const std::string& tag = node.Tag();
    // A quoted number has the tag "!" and is refused, unlike in yaml_number_list, which accepts
    // quoted text.
    const bool numeric = is_plain(node) || tag == kTagFloat || tag == kTagInt;
    if (numeric) {
      if (auto v = parse_decimal(node.Scalar())) return v;
      if (auto v = yaml_special_float(node.Scalar())) return v;
    }
  }
  type_error(path, node, "f64");
}

std::optional<std::string> read_text_field(const YAML::Node& node, const std::string& path) {
  if (is_null(node)) return std::nullopt;
  if (!node.IsScalar()) type_error(path, node, "a string");
  // The tag is not looked at, so a plain 2 is returned as the text "2".
  return node.Scalar();
}

struct DataEntry {
  std::optional<std::string> type;
  // Kept as raw nodes: the numbers are read only for the entry chosen in the end, so odd values in
  // other entries do no harm.
  YAML::Node coefficients;
  YAML::Node wavelength_range;
};

struct GlassFile {
  // Empty when the section is missing or null; a section with no items gives an empty vector,
  // which leads to a different error message.
  std::optional<std::vector<DataEntry>> data;
  std::optional<double> nd;
  std::optional<double> vd;
};

GlassFile read_glass_file(const YAML::Node& root) {
  GlassFile file;
  // An empty file passes as one without sections, and the caller then reports the missing DATA.
  if (is_null(root)) return file;
  if (!root.IsMap()) type_error("", root, "struct YamlGlass");
  const auto [data, specs] = known_fields<2>(root, "", {"DATA", "SPECS"});
  if (!is_null(data)) {
    if (!data.IsSequence()) type_error("DATA", data, "a sequence");
    std::vector<DataEntry> entries;
    std::size_t i = 0;
    for (const auto& item : data) {
      // Goes into messages as the place of the error, such as "DATA[0].type".
      const std::string path = "DATA[" + std::to_string(i++) + "]";
      if (!item.IsMap()) type_error(path, item, "struct YamlDataEntry");
      const auto [type, coefficients, range] =
          known_fields<3>(item, path, {"type", "coefficients", "wavelength_range"});
      entries.push_back(DataEntry{read_text_field(type, path + ".type"), coefficients, range});
    }
    file.data = std::move(entries);
  }
  if (!is_null(specs)) {
    if (!specs.IsMap()) type_error("SPECS", specs, "struct YamlSpecs");
    const auto [nd, vd] = known_fields<2>(specs, "SPECS", {"nd", "Vd"});
    file.nd = read_number_field(nd, "SPECS.nd");
    file.vd = read_number_field(vd, "SPECS.Vd");
  }
  return file;
}

// The formula number: the last word of the type, an unsigned 32-bit decimal.
std::optional<std::uint32_t> formula_number(std::string_view type) {
  // "formula 2" splits into two words and gives 2; "formula" alone fails because its last word is
  // not a number.
  const auto words = split_unicode_whitespace(type);
  if (words.empty()) return std::nullopt;
  std::string_view word = words.back();
  // std::from_chars accepts no leading plus, so one is removed by hand.
  if (!word.empty() && word.front() == '+') word.remove_prefix(1);
  if (word.empty()) return std::nullopt;
  std::uint32_t value = 0;
  const auto [ptr, ec] = std::from_chars(word.data(), word.data() + word.size(), value);
  // Also refuses trailing characters, as in "2a", and values above 4294967295.
  if (ec != std::errc() || ptr != word.data() + word.size()) return std::nullopt;
  return value;
}

DispersionFormula sellmeier_from(const std::vector<double>& c) {
  // Coefficients past the end of the list count as zero. The formula is filled from the second
  // value on: {0, 1.04, 0.006} sets its first two fields to 1.04 and 0.006 and the other four to
  // zero.
  const auto at = [&](std::size_t i) { return i < c.size() ? c[i] : 0.0; };
  return DispersionFormula{SellmeierFormula{at(1), at(2), at(3), at(4), at(5), at(6)}};
}

DispersionFormula power_series_from(const std::vector<double>& c) {
  PowerSeriesFormula f;
  f.a = c.empty() ? 1.0 : c[0];
  // Takes the values after the first in pairs and drops an unpaired last one: {2.5, 0.01, 2, 0.3}
  // gives a = 2.5 and the single term {0.01, 2}.
  for (std::size_t i = 1; i + 1 < c.size(); i += 2) f.terms.push_back({c[i], c[i + 1]});
  return DispersionFormula{std::move(f)};
}

double abbe_with(double nd, const GlassRecord& record) {
  const double spread = glass_index(record, kLineF) - glass_index(record, kLineC);
  // A nearly flat or NaN spread gives the fixed value 999 instead of a division by almost zero.
  // Otherwise nd = 1.5168 with a spread of 0.00806 gives 0.5168 / 0.00806, about 64.1.
  if (!(std::abs(spread) > 1e-9)) return 999.0;
  return (nd - 1.0) / spread;
}

// Counts a file's nodes and scalar bytes as the parser meets them, without
// building a tree, and stops the parser once either is past its budget.
class NodeCounter final : public YAML::EventHandler {
 public:
  void OnDocumentStart(const YAML::Mark&) override {}
  void OnDocumentEnd() override {}
  void OnNull(const YAML::Mark&, YAML::anchor_t) override { count(); }
  // An alias counts as one node, however large the value it refers to.
  void OnAlias(const YAML::Mark&, YAML::anchor_t) override { count(); }
  void OnScalar(const YAML::Mark&, const std::string&, YAML::anchor_t, const std::string& value) override {
    count();
    scalar_bytes_ += value.size();
    if (scalar_bytes_ > kMaxGlassYamlScalarBytes) {
      throw ShapeError("scalars of more than " + std::to_string(kMaxGlassYamlScalarBytes) +
                       " bytes, the limit for a glass file");
    }
  }
  void OnSequenceStart(const YAML::Mark&, const std::string&, YAML::anchor_t, YAML::EmitterStyle::value) override {
    count();
  }
  void OnSequenceEnd() override {}
  void OnMapStart(const YAML::Mark&, const std::string&, YAML::anchor_t, YAML::EmitterStyle::value) override {
    count();
  }
  void OnMapEnd() override {}

 private:
  void count() {
    // Exactly kMaxGlassYamlNodes nodes still pass; the next one throws, and the exception is what
    // ends the parser's run.
    if (++nodes_ > kMaxGlassYamlNodes) {
      throw ShapeError("more than " + std::to_string(kMaxGlassYamlNodes) + " nodes, the limit for a glass file");
    }
  }
  std::size_t nodes_ = 0;
  std::size_t scalar_bytes_ = 0;
};

// The text as a stream the parser reads in place, without a copy.
class TextStreamBuffer final : public std::streambuf {
 public:
  explicit TextStreamBuffer(std::string_view text) {
    char* const begin = const_cast<char*>(text.data());  // only ever read
    // The whole text is the read area and underflow is not overridden, so the stream reports its
    // end after the last byte. The text must outlive the buffer.
    setg(begin, begin, begin + text.size());
  }
};

// Throws ShapeError past the budget, YAML::Exception on bad YAML.
void check_budget(std::string_view text) {
  if (text.size() > kMaxGlassYamlBytes) {
    throw ShapeError("more than " + std::to_string(kMaxGlassYamlBytes) + " bytes, the limit for a glass file");
  }
  TextStreamBuffer buffer(text);
  std::istream stream(&buffer);
  YAML::Parser parser(stream);
  NodeCounter counter;
  // Runs through every document with the same counter, so the budget covers the whole text and not
  // each document.
  while (parser.HandleNextDocument(counter)) {
  }
}

}  // namespace

std::optional<double> parse_decimal(std::string_view piece) {
  std::string_view s = piece;
  bool negative = false;
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  // A second sign is refused here, because std::from_chars would itself accept a minus and read
  // "+-5" as a number.
  if (s.empty() || s.front() == '+' || s.front() == '-') return std::nullopt;
  // The words have to be matched before the character check below, which refuses their letters.
  if (equals_ascii_ci(s, "inf") || equals_ascii_ci(s, "infinity")) {
    return negative ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
  }
  if (equals_ascii_ci(s, "nan")) return std::numeric_limits<double>::quiet_NaN();
  // Only digits, one point and an exponent: no hex, no "nan(...)".
  for (char c : s) {
    if (!((c >= '0' && c <= '9') || c == '.' || c == 'e' || c == 'E' || c == '+' || c == '-')) return std::nullopt;
  }
  double value = 0.0;
  const auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), value, std::chars_format::general);
  // Parsing must use up the whole piece: "1.5.2" stops at the second point and "1e" before the e,
  // so both are refused.
  if (ptr != s.data() + s.size()) return std::nullopt;
  if (ec == std::errc::result_out_of_range) {
    // Too large becomes infinite, too small becomes zero.
    const auto e = s.find_first_of("eE");
    const bool tiny = e != std::string_view::npos && e + 1 < s.size() && s[e + 1] == '-';
    value = tiny ? 0.0 : std::numeric_limits<double>::infinity();
  } else if (ec != std::errc()) {
    return std::nullopt;
  }
  return negative ? -value : value;
}

std::vector<double> yaml_number_list(const YAML::Node& value) {
  std::vector<double> numbers;
  // The numbers are expected as one scalar of words separated by whitespace. A sequence, a map or
  // a missing node gives an empty list.
  if (!value.IsDefined() || !value.IsScalar()) return numbers;
  const std::string& tag = value.Tag();
  const std::string& text = value.Scalar();
  if (tag == "?") {
    if (is_yaml_null_text(text) || is_yaml_bool_text(text)) return numbers;
    // YAML's own infinity and NaN count only as the whole scalar; inside a longer list
    // parse_decimal does not know ".inf" and the piece is left out.
    if (auto special = yaml_special_float(text)) {
      numbers.push_back(*special);
      return numbers;
    }
  } else if (tag != "!" && tag != kTagStr && tag != kTagFloat && tag != kTagInt) {
    return numbers;  // a value under a tag of its own
  }
  for (std::string_view piece : split_unicode_whitespace(text)) {
    // Pieces that are not numbers leave no gap: "1.5 x 2" gives {1.5, 2}.
    if (auto v = parse_decimal(piece)) numbers.push_back(*v);
  }
  return numbers;
}

MaterialResult<GlassRecord> parse_yaml_glass(std::string_view text, const std::string& name,
                                             const std::string& catalog) {
  GlassFile file;
  try {
    // Has to run before LoadAll, which builds the full tree in memory.
    check_budget(text);
    TextStreamBuffer buffer(text);
    std::istream stream(&buffer);
    const std::vector<YAML::Node> documents = YAML::LoadAll(stream);
    if (documents.size() > 1) {
      throw ShapeError("deserializing from YAML containing more than one document is not supported");
    }
    // Text without any document leaves the file empty, which ends in the missing DATA error below.
    if (!documents.empty()) file = read_glass_file(documents.front());
  } catch (const YAML::Exception& e) {
    return material_error("YAML parse error for " + name + ": " + e.what());
  } catch (const ShapeError& e) {
    return material_error("YAML parse error for " + name + ": " + e.what());
  }
  if (!file.data) return material_error("No DATA section for " + name);

  const DataEntry* chosen = nullptr;
  for (const DataEntry& entry : *file.data) {
    // The first entry whose type starts with lower-case "formula" wins; entries of other types and
    // later formulas are not used.
    if (entry.type && entry.type->starts_with("formula")) {
      chosen = &entry;
      break;
    }
  }
  if (chosen == nullptr) return material_error("No formula entry for " + name);

  const auto number = formula_number(*chosen->type);
  if (!number) return material_error("Can't parse formula type from '" + *chosen->type + "'");

  const std::vector<double> coefficients = yaml_number_list(chosen->coefficients);
  GlassRecord record;
  if (*number == 2) {
    record.formula = sellmeier_from(coefficients);
  } else if (*number == 3) {
    record.formula = power_series_from(coefficients);
  } else {
    return material_error("Unsupported formula type " + std::to_string(*number) + " for " + name);
  }
  const std::vector<double> range = yaml_number_list(chosen->wavelength_range);
  // With fewer than two numbers the record keeps its default range; numbers after the second are
  // ignored.
  if (range.size() >= 2) record.wavelength_range = {range[0], range[1]};

  const double nd = file.nd ? *file.nd : glass_index(record, kLineD);
  record.nd = nd;
  // Uses the nd settled just above, so an nd given by the file is combined with the spread
  // computed from the formula.
  record.vd = file.vd ? *file.vd : abbe_with(nd, record);
  record.name = name;
  record.catalog = catalog;
  return record;
}

}  // namespace lumic
