#include "lumic/unicode_upper.hpp"

#include <algorithm>
#include <cstdint>

#include "lumic/unicode_upper_table.hpp"

namespace lumic {
namespace {

// Decodes one well-formed sequence at `pos`; returns its length, 0 when invalid.
std::size_t decode_utf8(std::string_view s, std::size_t pos, std::uint32_t& cp) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  const unsigned char b0 = byte(pos);
  std::size_t len = 0;
  std::uint32_t min = 0;
  if (b0 < 0x80) {
    cp = b0;
    return 1;
  } else if ((b0 & 0xE0) == 0xC0) {
    len = 2, cp = b0 & 0x1F, min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    len = 3, cp = b0 & 0x0F, min = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    len = 4, cp = b0 & 0x07, min = 0x10000;
  } else {
    return 0;
  }
  if (pos + len > s.size()) return 0;
  for (std::size_t i = 1; i < len; ++i) {
    const unsigned char b = byte(pos + i);
    if ((b & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (b & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return len;
}

const detail::UpperMapping* find_mapping(std::uint32_t cp) {
  const auto* begin = detail::kUpperMappings;
  const auto* end = begin + detail::kUpperMappingCount;
  const auto* it = std::lower_bound(
      begin, end, cp, [](const detail::UpperMapping& m, std::uint32_t v) { return m.code_point < v; });
  return (it != end && it->code_point == cp) ? it : nullptr;
}

}  // namespace

std::string unicode_upper(std::string_view utf8) {
  std::string out;
  out.reserve(utf8.size());
  std::size_t pos = 0;
  while (pos < utf8.size()) {
    const unsigned char b0 = static_cast<unsigned char>(utf8[pos]);
    if (b0 < 0x80) {
      out.push_back((b0 >= 'a' && b0 <= 'z') ? static_cast<char>(b0 - 'a' + 'A') : static_cast<char>(b0));
      ++pos;
      continue;
    }
    std::uint32_t cp = 0;
    const std::size_t len = decode_utf8(utf8, pos, cp);
    if (len == 0) {
      out.push_back(static_cast<char>(b0));
      ++pos;
      continue;
    }
    if (const auto* m = find_mapping(cp)) {
      out.append(m->upper_utf8, m->length);
    } else {
      out.append(utf8.substr(pos, len));
    }
    pos += len;
  }
  return out;
}

bool is_valid_utf8(std::string_view bytes) {
  std::size_t pos = 0;
  while (pos < bytes.size()) {
    std::uint32_t cp = 0;
    const std::size_t len = decode_utf8(bytes, pos, cp);
    if (len == 0) return false;
    pos += len;
  }
  return true;
}

std::string lossy_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  std::size_t pos = 0;
  while (pos < bytes.size()) {
    std::uint32_t cp = 0;
    const std::size_t len = decode_utf8(bytes, pos, cp);
    if (len == 0) {
      out += "\xEF\xBF\xBD";
      ++pos;
    } else {
      out.append(bytes.substr(pos, len));
      pos += len;
    }
  }
  return out;
}

namespace {

bool is_white_space(std::uint32_t cp) {
  return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F ||
         cp == 0x205F || cp == 0x3000;
}

}  // namespace

std::vector<std::string_view> split_unicode_whitespace(std::string_view utf8) {
  std::vector<std::string_view> pieces;
  std::size_t pos = 0;
  std::size_t start = std::string_view::npos;
  while (pos < utf8.size()) {
    std::uint32_t cp = 0;
    std::size_t len = decode_utf8(utf8, pos, cp);
    const bool white = len != 0 && is_white_space(cp);
    if (len == 0) len = 1;
    if (white) {
      if (start != std::string_view::npos) pieces.push_back(utf8.substr(start, pos - start));
      start = std::string_view::npos;
    } else if (start == std::string_view::npos) {
      start = pos;
    }
    pos += len;
  }
  if (start != std::string_view::npos) pieces.push_back(utf8.substr(start));
  return pieces;
}

}  // namespace lumic
