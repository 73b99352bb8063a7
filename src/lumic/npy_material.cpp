// Reading coating tables from the NumPy array format: checked text searches
// over the header, never a read past the end of the bytes.
#include <cstdint>
#include <cstring>
#include <optional>

#include "lumic/coating.hpp"

namespace lumic {
namespace {

// The hex escape ends at N, which is no hex digit, so the literal is six bytes long, the length
// parse_npy_material cuts off to compare.
constexpr std::string_view kMagic = "\x93NUMPY";

// 12·N needs more than 64 bits for the largest declared column counts.
__extension__ typedef unsigned __int128 Uint128;

// The caller must have checked that offset + width lies within bytes. Width may be at most 4,
// since a larger shift would leave the 32-bit value.
std::uint32_t read_le(std::string_view bytes, std::size_t offset, std::size_t width) {
  std::uint32_t value = 0;
  for (std::size_t i = 0; i < width; ++i) {
    // Going through unsigned char stops a byte of 0x80 or more from sign-extending over the higher
    // bits. Bytes 76 01 (hex) give 0x0176 = 374.
    value |= static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[offset + i])) << (8 * i);
  }
  return value;
}

float read_f32_le(std::string_view bytes, std::size_t offset) {
  const std::uint32_t bits = read_le(bytes, offset, 4);
  float value = 0.0f;
  // Copying the bits keeps the exact pattern, NaN and infinities included, without breaking the
  // aliasing rules.
  std::memcpy(&value, &bits, sizeof value);
  return value;
}

// The first UTF-8 fault, in the words of the usual decoder.
std::optional<std::string> utf8_fault(std::string_view s) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  const auto is_cont = [](unsigned char b) { return (b & 0xC0) == 0x80; };
  std::size_t i = 0;
  while (i < s.size()) {
    const std::size_t start = i;
    const unsigned char first = byte(i);
    // For a broken sequence n counts the bytes accepted before the offending one; for a byte that
    // cannot start a sequence it is 1.
    const auto invalid = [&](int n) {
      return "invalid utf-8 sequence of " + std::to_string(n) + " bytes from index " + std::to_string(start);
    };
    const auto incomplete = [&] { return "incomplete utf-8 byte sequence from index " + std::to_string(start); };
    if (first < 0x80) {
      ++i;
      continue;
    }
    int width = 0;
    // Stray continuation bytes, 0xC0, 0xC1 and everything from 0xF5 up match no branch and keep
    // width 0.
    if (first >= 0xC2 && first <= 0xDF) width = 2;
    else if (first >= 0xE0 && first <= 0xEF) width = 3;
    else if (first >= 0xF0 && first <= 0xF4) width = 4;
    if (width == 0) return invalid(1);
    if (i + 1 >= s.size()) return incomplete();
    const unsigned char second = byte(i + 1);
    bool second_ok = is_cont(second);
    if (width == 3) {
      // The narrower second-byte ranges rule out overlong forms (E0, F0), surrogates (ED) and code
      // points above U+10FFFF (F4).
      second_ok = (first == 0xE0) ? (second >= 0xA0 && second <= 0xBF)
                  : (first == 0xED) ? (second >= 0x80 && second <= 0x9F)
                                    : is_cont(second);
    } else if (width == 4) {
      second_ok = (first == 0xF0) ? (second >= 0x90 && second <= 0xBF)
                  : (first == 0xF4) ? (second >= 0x80 && second <= 0x8F)
                                    : is_cont(second);
    }
    if (!second_ok) return invalid(1);
    for (int k = 2; k < width; ++k) {
      if (i + static_cast<std::size_t>(k) >= s.size()) return incomplete();
      // With E2 82 41 the third byte fails at k = 2, so the message reports a sequence of 2 bytes.
      if (!is_cont(byte(i + static_cast<std::size_t>(k)))) return invalid(k);
    }
    i += static_cast<std::size_t>(width);
  }
  return std::nullopt;
}

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

std::string_view trim(std::string_view s) {
  while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
  return s;
}

// An unsigned 64-bit decimal with an optional '+', read left to right.
MaterialResult<std::uint64_t> parse_count(std::string_view s) {
  if (s.empty()) return material_error("cannot parse integer from empty string");
  if (s.front() == '+') {
    s.remove_prefix(1);
    if (s.empty()) return material_error("invalid digit found in string");
  }
  std::uint64_t value = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return material_error("invalid digit found in string");
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Tested before multiplying, so the value never wraps. After 1844674407370955161 a digit 5
    // gives exactly UINT64_MAX and passes, while a 6 lowers the bound to 1844674407370955160 and
    // fails.
    if (value > (UINT64_MAX - digit) / 10) return material_error("number too large to fit in target type");
    value = value * 10 + digit;
  }
  return value;
}

// std::to_string has no 128-bit overload. Digits come out lowest first, hence each goes in at the
// front.
std::string to_decimal(Uint128 v) {
  if (v == 0) return "0";
  std::string digits;
  while (v != 0) {
    digits.insert(digits.begin(), static_cast<char>('0' + static_cast<int>(v % 10)));
    v /= 10;
  }
  return digits;
}

// Whether the header declares column-major data ('fortran_order': True).
bool declares_fortran_order(std::string_view header) {
  // A missing key or colon counts as row-major, as does any value not starting with True.
  const auto key = header.find("fortran_order");
  if (key == std::string_view::npos) return false;
  const auto colon = header.find(':', key);
  if (colon == std::string_view::npos) return false;
  return trim(header.substr(colon + 1)).starts_with("True");
}

}  // namespace

// Checks run from the outside in: magic, header bounds, header text, shape, dtype, data size. Each
// relies on those before it, and the table is allocated only once all have passed.
MaterialResult<MaterialNk> parse_npy_material(std::string_view bytes, const std::string& name) {
  // Ten bytes cover the magic, two version bytes and the shorter length field, so the reads of
  // bytes[6] and of a version 1 length stay inside.
  if (bytes.size() < 10 || bytes.substr(0, 6) != kMagic) return material_error("not a valid .npy file");
  const bool version1 = static_cast<unsigned char>(bytes[6]) == 1;
  const std::size_t length_width = version1 ? 2 : 4;
  // This matters for the 4-byte length field, which needs 12 bytes where only 10 are known to
  // exist.
  if (8 + length_width > bytes.size()) return material_error("header extends past file end");
  const std::size_t header_start = 8 + length_width;
  const std::uint64_t header_length = read_le(bytes, 8, length_width);
  // The sum is 64-bit, so a length near the 32-bit maximum cannot wrap past the next check.
  const std::uint64_t header_end = header_start + header_length;
  if (header_end > bytes.size()) return material_error("header extends past file end");
  const std::string_view header = bytes.substr(header_start, header_length);
  // Later error texts quote parts of the header, so its encoding is settled first.
  if (auto fault = utf8_fault(header)) return material_error(*fault);

  const auto shape = header.find("shape");
  if (shape == std::string_view::npos) return material_error("no 'shape' in npy header");
  const auto open = header.find('(', shape);
  if (open == std::string_view::npos) return material_error("no '(' after shape");
  const auto close = header.find(')', open);
  if (close == std::string_view::npos) return material_error("no ')' after shape values");
  const std::string_view values = header.substr(open + 1, close - open - 1);
  const auto comma = values.find(',');
  if (comma == std::string_view::npos) return material_error("unexpected shape: '" + std::string(values) + "'");
  // The column count ends at a second comma if there is one. A one-dimensional "(471,)" leaves it
  // empty and fails in parse_count.
  const auto second_end = values.find(',', comma + 1);
  const auto rows = parse_count(trim(values.substr(0, comma)));
  if (!rows) return material_error(rows.error());
  const auto columns = parse_count(trim(values.substr(comma + 1, second_end == std::string_view::npos
                                                                      ? std::string_view::npos
                                                                      : second_end - comma - 1)));
  if (!columns) return material_error(columns.error());
  if (rows.value() != 3) return material_error("expected 3 rows, got " + std::to_string(rows.value()));
  // A big-endian '>f4' matches none of these spellings and is refused; a bare f4 is read as
  // little-endian.
  const bool float32 = header.find("'<f4'") != std::string_view::npos ||
                       header.find("\"<f4\"") != std::string_view::npos ||
                       header.find("'f4'") != std::string_view::npos ||
                       header.find("\"f4\"") != std::string_view::npos;
  if (!float32) return material_error("unsupported dtype (expected float32): " + std::string(header));

  const std::uint64_t n = columns.value();
  // Three rows of 4-byte floats take 12 bytes a column. A wrapped 64-bit product could look small
  // enough to pass the size check.
  const Uint128 need = static_cast<Uint128>(n) * 12u;
  // Cannot go below zero, because header_end was checked against the file size. Surplus bytes
  // after the data are accepted.
  const std::uint64_t have = bytes.size() - header_end;
  if (need > have) {
    return material_error("file too short: need " + to_decimal(need) + " data bytes, have " + std::to_string(have));
  }

  MaterialNk table;
  table.name = name;
  std::vector<double>* rows_out[3] = {&table.wl, &table.n, &table.k};
  // The size check limits n to a twelfth of the data bytes present, so a huge declared count never
  // reaches this allocation. Zero columns give three empty vectors.
  for (auto* row : rows_out) row->resize(n);
  // Row-major: row r is a run of n values. Column-major: the triples interleave.
  const bool fortran = declares_fortran_order(header);
  for (std::size_t r = 0; r < 3; ++r) {
    for (std::uint64_t i = 0; i < n; ++i) {
      // For n = 4, r = 1, i = 2 the value is number 6 in row-major order and number 7 in
      // column-major. Either way the last position is 3n - 1, the end of the checked range.
      const std::uint64_t position = fortran ? r + 3 * i : r * n + i;
      (*rows_out[r])[i] = static_cast<double>(read_f32_le(bytes, header_end + 4 * position));
    }
  }
  return table;
}

// An empty string means the name passed; otherwise the result is the message itself.
std::string material_name_problem(std::string_view name) {
  const bool separator = name.find_first_of("/\\") != std::string_view::npos ||
                         name.find('\0') != std::string_view::npos;
  // Catches names such as "C:glass", which hold no separator. The length test comes first so that
  // name[1] exists.
  const bool drive = name.size() >= 2 && name[1] == ':' &&
                     ((name[0] >= 'A' && name[0] <= 'Z') || (name[0] >= 'a' && name[0] <= 'z'));
  if (separator || drive) return "invalid material name: " + std::string(name);
  return "";
}

}  // namespace lumic
