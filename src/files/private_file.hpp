#pragma once
// The program's own state files (the page store, the update cache): private
// to the user, and replaced whole so that a reader never sees half of one.
#include <sys/stat.h>

#include <filesystem>
#include <optional>
#include <string_view>

namespace kestrum {

// Writes `text` to a temporary file beside `target` (mode 0600), syncs it and
// renames it over `target`, whatever stood there (a link is replaced, never
// followed). Answers the written file's status, taken before the rename, or
// none when any step failed; then `target` is as it was and no temporary file
// is left. The folder must exist.
std::optional<struct stat> replace_private_file(const std::filesystem::path& target, std::string_view text);

}  // namespace kestrum
