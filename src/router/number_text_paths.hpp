#pragma once
// The number list writer's paths, each callable on its own: `write_number_list`
// takes the fastest one this CPU runs; tests compare them all.
#include <cstddef>
#include <span>

namespace kestrum::number_text {

using ListWriter = char* (*)(char* out, std::span<const double> values);

// Any CPU.
char* write_list_portable(char* out, std::span<const double> values);
// AVX-512 with IFMA and VBMI, or nullptr when this build or CPU lacks them.
ListWriter wide_list_writer();
// The path `write_number_list` takes here, by name.
const char* list_path_name();

}  // namespace kestrum::number_text
