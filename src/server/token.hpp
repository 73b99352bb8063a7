#pragma once
// The secret path prefix that every request of the page carries.
#include <string>
#include <string_view>

namespace kestrum {

// 32 bytes from the kernel's random source, base64url without padding
// (43 characters). Throws std::runtime_error when no randomness is available.
std::string make_token();

std::string base64url(std::string_view bytes);

// Compares in time independent of where the texts differ.
bool constant_time_equal(std::string_view a, std::string_view b);

}  // namespace kestrum
