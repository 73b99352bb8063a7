// The five compiled-in glasses that serve when no catalogue file supplies one.
#include <array>
#include <string_view>

#include "lumic/dispersion.hpp"
#include "lumic/unicode_upper.hpp"

namespace lumic {
namespace {

struct BuiltinRow {
  std::string_view name;
  double b1, c1, b2, c2, b3, c3;
};

// kMatchKeys refers to these rows by position, so moving or inserting one means renumbering the
// keys.
constexpr std::array<BuiltinRow, 5> kRows{{
    {"F2", 1.34533359, 0.00997743871, 0.209073176, 0.0470450767, 0.937357162, 111.886764},
    {"SF2", 1.47343127, 0.0109019098, 0.163681849, 0.0585683687, 1.36920899, 127.404933},
    {"SF11", 1.73759695, 0.013188707, 0.313747346, 0.0623068142, 1.89878101, 155.23629},
    {"SK16", 1.34317774, 0.00704687339, 0.241144399, 0.0229005, 0.994317969, 92.7508526},
    {"N-BK7", 1.03961212, 0.00600069867, 0.231792344, 0.0200179144, 1.01046945, 103.560653},
}};

struct MatchKey {
  std::string_view key;
  std::size_t row;
};

// Keys are written as the lookup normalises names, upper case without spaces or hyphens; one
// spelled "N-BK7" would never match. Several keys may share a row.
constexpr std::array<MatchKey, 7> kMatchKeys{{
    {"F2", 0}, {"SF2", 1}, {"BK7", 4}, {"NBK7", 4}, {"SF11", 2}, {"SK16", 3}, {"NSK16", 3},
}};

}  // namespace

std::optional<GlassRecord> builtin_glass_lookup(const std::string& name) {
  std::string key = unicode_upper(name);
  // "n-bk7" becomes "NBK7" and finds row 4.
  std::erase_if(key, [](char ch) { return ch == ' ' || ch == '-'; });
  for (const auto& match : kMatchKeys) {
    if (match.key != key) continue;
    const BuiltinRow& r = kRows[match.row];
    // The record is built with the row's own name, so a request for "BK7" is answered as "N-BK7".
    return builtin_glass(std::string(r.name), r.b1, r.c1, r.b2, r.c2, r.b3, r.c3);
  }
  return std::nullopt;
}

}  // namespace lumic
