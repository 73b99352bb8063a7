#include "lumic/unicode_upper.hpp"

#include <unicode/bytestream.h>
#include <unicode/casemap.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <cstdint>
#include <cstring>

namespace lumic {
namespace {

// The code point at `at`, moving `at` past it; negative for a byte that does
// not begin a well-formed sequence, and `at` then moves past that byte alone.
UChar32 next_code_point(std::string_view text, std::size_t& at) {
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
  const std::size_t start = at;
  UChar32 c = 0;
  U8_NEXT(bytes, at, text.size(), c);
  if (c < 0) at = start + 1;
  return c;
}

}  // namespace

std::string unicode_upper(std::string_view utf8) {
  std::string upper;
  icu::StringByteSink<std::string> sink(&upper, static_cast<std::int32_t>(utf8.size()));
  UErrorCode status = U_ZERO_ERROR;
  // "" is the root locale: the same mapping in every process locale.
  icu::CaseMap::utf8ToUpper("", 0, icu::StringPiece(utf8.data(), static_cast<std::int32_t>(utf8.size())),
                            sink, nullptr, status);
  return upper;
}

bool is_valid_utf8(std::string_view bytes) {
  for (std::size_t at = 0; at < bytes.size();) {
    // Runs of ASCII eight bytes at a time: files of hundreds of MiB are checked.
    if (bytes.size() - at >= 8) {
      std::uint64_t word = 0;
      std::memcpy(&word, bytes.data() + at, 8);
      if ((word & 0x8080808080808080ULL) == 0) {
        at += 8;
        continue;
      }
    }
    if (next_code_point(bytes, at) < 0) return false;
  }
  return true;
}

std::string lossy_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (std::size_t at = 0; at < bytes.size();) {
    const std::size_t start = at;
    if (next_code_point(bytes, at) < 0) {
      out += "\xEF\xBF\xBD";
    } else {
      out.append(bytes.substr(start, at - start));
    }
  }
  return out;
}

std::vector<std::string_view> split_unicode_whitespace(std::string_view utf8) {
  std::vector<std::string_view> pieces;
  std::size_t start = std::string_view::npos;
  for (std::size_t at = 0; at < utf8.size();) {
    const std::size_t here = at;
    const UChar32 c = next_code_point(utf8, at);
    if (c >= 0 && u_isUWhiteSpace(c)) {
      if (start != std::string_view::npos) pieces.push_back(utf8.substr(start, here - start));
      start = std::string_view::npos;
    } else if (start == std::string_view::npos) {
      start = here;
    }
  }
  if (start != std::string_view::npos) pieces.push_back(utf8.substr(start));
  return pieces;
}

}  // namespace lumic
