#pragma once
// Reading one glass file (YAML) into a GlassRecord.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <yaml-cpp/yaml.h>

#include "lumic/dispersion.hpp"
#include "lumic/material_result.hpp"

namespace lumic {

// A decimal floating-point number filling the whole piece: optional sign
// (a leading '+' included), optional exponent, or inf / infinity / nan in any
// letter case. Locale-independent.
std::optional<double> parse_decimal(std::string_view piece);

// The numbers of a YAML value: a number or a string is split at Unicode white
// space and every piece that parses is kept in order; lists, mappings, null,
// booleans and tagged values give none.
std::vector<double> yaml_number_list(const YAML::Node& value);

// The most YAML nodes (scalars, lists, mappings, aliases) a glass file may
// hold. A glass file holds well under a hundred; a file with more is refused
// after counting this many, before any tree is built (a tree of millions of
// nodes would take gigabytes and tens of seconds).
inline constexpr std::size_t kMaxGlassYamlNodes = 10'000;

// Reads one glass file. `name` appears in messages and in the record;
// `catalog` is stored in the record. A file past kMaxGlassYamlNodes fails with
// "YAML parse error for <name>: more than 10000 nodes, the limit for a glass file".
MaterialResult<GlassRecord> parse_yaml_glass(std::string_view text, const std::string& name,
                                             const std::string& catalog);

}  // namespace lumic
