#pragma once
// Reading the material databases' files: only regular files of modest size
// are read. A FIFO, socket, device or folder under a material's name, or a
// huge (perhaps sparse) file, is refused at once instead of blocking the
// command thread or filling memory.
#include <cstdint>
#include <filesystem>
#include <string>

#include "lumic/material_result.hpp"

namespace lumic {

// The error text when the path names something other than a regular file.
inline constexpr const char* kNotRegularFileText = "not a regular file";

// The largest material file read (16 MiB; a glass file is a few kB).
inline constexpr std::uint64_t kMaxMaterialFileBytes = std::uint64_t{16} << 20;

// The whole file's bytes, read up to the size it had when opened; the error is
// the reason alone (the system's message, kNotRegularFileText or the size), for the
// caller to put after its own "read <path>: " prefix. A file larger than
// kMaxMaterialFileBytes fails with "file too large: <size> bytes, the limit
// is 16777216 bytes".
MaterialResult<std::string> read_regular_file(const std::filesystem::path& path);

}  // namespace lumic
