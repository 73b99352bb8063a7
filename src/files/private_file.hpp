#pragma once
// The program's own state files (the page store, the update cache): private
// to the user, and replaced whole so that a reader never sees half of one.
#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string_view>

#include "files/temporary_file.hpp"

namespace kestrum {

// Writes `text` to a temporary file beside `target` (mode 0600), syncs it and
// renames it over `target`, whatever stood there (a link is replaced, never
// followed). The temporary file is named only once whole where the file
// system allows it (see TemporaryFile). Answers the written file's status,
// taken before the rename, or none when any step failed; then `target` is as
// it was and no temporary file is left. The folder must exist.
std::optional<struct stat> replace_private_file(const std::filesystem::path& target, std::string_view text);

// The names of the temporary files replace_private_file writes beside
// `target`: ".<target's name>.<random>.tmp".
TemporaryNames private_temporary_names(const std::filesystem::path& target);

// Removes the temporary files of `target` that a writer killed before its
// rename left in its folder: regular files of its temporary names only (a
// link or a folder of such a name is left alone, never followed).
// `no_writer` is asked once, and only when there are some: true when no
// program can be writing `target` now; otherwise they are left for later.
void remove_stale_temporaries(const std::filesystem::path& target, const std::function<bool()>& no_writer);

}  // namespace kestrum
