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

// The budget of one glass file, checked before any tree is built (a tree of
// millions of nodes, or one scalar of millions of numbers, would take
// gigabytes or tens of seconds). The largest shipped file, tabulated data
// included, takes 25 kB in 900 nodes.
// - Its text: the parser reads a whole scalar before anyone can count it.
inline constexpr std::size_t kMaxGlassYamlBytes = std::size_t{1} << 20;
// - Its YAML nodes (scalars, lists, mappings, aliases).
inline constexpr std::size_t kMaxGlassYamlNodes = 10'000;
// - Its scalars' text together, what the tree keeps and the number lists split.
inline constexpr std::size_t kMaxGlassYamlScalarBytes = std::size_t{256} << 10;

// Reads one glass file. `name` appears in messages and in the record;
// `catalog` is stored in the record. A file past its budget fails with
// "YAML parse error for <name>: " and "more than 1048576 bytes", "more than
// 10000 nodes" or "scalars of more than 262144 bytes", then ", the limit for
// a glass file".
MaterialResult<GlassRecord> parse_yaml_glass(std::string_view text, const std::string& name,
                                             const std::string& catalog);

}  // namespace lumic
