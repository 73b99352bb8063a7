#pragma once
// Reading the material databases' files: only regular files are read. A FIFO,
// socket, device or folder under a material's name is refused at once instead
// of blocking the command thread or growing memory without end.
#include <filesystem>
#include <string>

#include "lumic/material_result.hpp"

namespace lumic {

// The error text when the path names something other than a regular file.
inline constexpr const char* kNotRegularFileText = "not a regular file";

// The whole file's bytes, read up to the size it had when opened; the error is
// the reason alone (the system's message, or kNotRegularFileText), for the
// caller to put after its own "read <path>: " prefix.
MaterialResult<std::string> read_regular_file(const std::filesystem::path& path);

}  // namespace lumic
