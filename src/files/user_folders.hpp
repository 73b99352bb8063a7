#pragma once
// The folders the program keeps the user's own files in: its settings, the
// page store, the update cache and downloaded installers.
#include <filesystem>
#include <string>
#include <variant>

namespace kestrum {

// $HOME when it is an absolute path in valid UTF-8. Without one, a private
// folder of this user's in the temporary folder ($TMPDIR when absolute, else
// /tmp): "kestrum-<uid>", made with mode 0700 when absent. The temporary
// folder is shared, so that folder is used only when it is a folder (not a
// link) that this user owns and no one else may open; otherwise the answer is
// why there is none, and the program refuses to start.
std::variant<std::filesystem::path, std::string> user_home_folder();

// $XDG_CONFIG_HOME when absolute, else <home>/.config; or why there is none.
std::variant<std::filesystem::path, std::string> user_config_folder();

}  // namespace kestrum
