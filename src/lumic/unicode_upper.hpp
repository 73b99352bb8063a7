#pragma once
// Unicode text as the catalogues and the server need it, from ICU: upper-casing
// with the root locale's full mapping (ß -> SS, i -> I whatever the process
// locale says), UTF-8 checks and repair, splitting at white space.
#include <string>
#include <string_view>
#include <vector>

namespace lumic {

// Upper-cases valid UTF-8; bytes that do not form a valid sequence pass through.
std::string unicode_upper(std::string_view utf8);

// Splits at Unicode white space (the White_Space property), dropping empty pieces.
std::vector<std::string_view> split_unicode_whitespace(std::string_view utf8);

// Whether the bytes are well-formed UTF-8 (no overlong forms, no surrogates,
// nothing above U+10FFFF).
bool is_valid_utf8(std::string_view bytes);

// The text with every byte that does not begin a well-formed sequence
// replaced by U+FFFD.
std::string lossy_utf8(std::string_view bytes);

}  // namespace lumic
