#pragma once
// The start-up hook: points the glass catalogue at the application's own
// resource folder when it ships one.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace kestrum {

// `<exe folder>/resources`, else `<exe folder>/../share/kestrum`: the first
// that is a directory, or none.
std::optional<std::filesystem::path> find_resource_dir(const std::filesystem::path& exe_dir);

// Stores `<resource dir>/glass` through `store` (a set-once cell) when it is a
// directory. Never fails: any error stores nothing.
void setup_app(const std::filesystem::path& exe_dir,
               const std::function<bool(const std::string&)>& store);

// The same with the process-wide glass-folder cell.
void setup_app(const std::filesystem::path& exe_dir);

// The folder holding the running executable (from /proc/self/exe), or none.
std::optional<std::filesystem::path> executable_dir();

}  // namespace kestrum
