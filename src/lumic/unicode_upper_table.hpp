#pragma once
// Internal: the upper-case mapping table behind unicode_upper().
#include <cstddef>
#include <cstdint>

namespace lumic::detail {

struct UpperMapping {
  std::uint32_t code_point;
  const char* upper_utf8;  // not NUL-terminated in meaning: use `length`
  std::uint8_t length;
};

// Sorted by code point.
extern const UpperMapping kUpperMappings[];
extern const std::size_t kUpperMappingCount;

}  // namespace lumic::detail
