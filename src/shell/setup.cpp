/*
 * Derives the application's resource folder from the executable's folder and hands its glass
 * subfolder, when there is one, to a setter passed in or to lumic's own.
 */
#include "shell/setup.hpp"

#include <system_error>

#include "lumic/glass_dir.hpp"

namespace kestrum {
namespace fs = std::filesystem;

std::optional<fs::path> find_resource_dir(const fs::path& exe_dir) {
  std::error_code error;
  for (const fs::path& candidate : {exe_dir / "resources", exe_dir / ".." / "share" / "kestrum"}) {
    // An executable in /opt/k/bin with no resources folder beside it gives /opt/k/share/kestrum,
    // the ".." resolved.
    if (fs::is_directory(candidate, error)) return fs::weakly_canonical(candidate, error);
  }
  return std::nullopt;
}

void setup_app(const fs::path& exe_dir, const std::function<bool(const std::string&)>& store) {
  const auto resources = find_resource_dir(exe_dir);
  if (!resources) return;
  std::error_code error;
  const fs::path glass = *resources / "glass";
  if (fs::is_directory(glass, error)) store(glass.string());
}

void setup_app(const fs::path& exe_dir) { setup_app(exe_dir, lumic::set_glass_dir_override); }

std::optional<fs::path> executable_dir() {
  std::error_code error;
  const fs::path exe = fs::read_symlink("/proc/self/exe", error);
  if (error) return std::nullopt;
  return exe.parent_path();
}

}  // namespace kestrum
