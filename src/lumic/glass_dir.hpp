#pragma once
// Where the glass catalogue lives: a process-wide cell, set at most once by the
// application's start-up, else the folder compiled into the program.
#include <optional>
#include <string>

namespace lumic {

// Stores `path` when the cell is still empty; returns whether it stored it.
bool set_glass_dir_override(const std::string& path);

// The stored folder, if any.
std::optional<std::string> glass_dir_override();

// The catalogue folder to read: the override when set, else the built-in default.
std::string glass_dir();

// The coating-material folder, fixed at build time.
std::string coatings_dir();

}  // namespace lumic
