/*
 * Keeps one optional folder in a mutex-guarded cell that accepts a value only while empty, and
 * falls back to the build-time default.
 */
#include "lumic/glass_dir.hpp"

#include <mutex>

namespace lumic {
namespace {

std::mutex& cell_mutex() {
  static std::mutex m;
  return m;
}

std::optional<std::string>& cell() {
  static std::optional<std::string> value;
  return value;
}

}  // namespace

bool set_glass_dir_override(const std::string& path) {
  std::lock_guard lock(cell_mutex());
  // An empty path also counts as stored: the optional decides, not its text.
  if (cell().has_value()) return false;
  cell() = path;
  return true;
}

std::optional<std::string> glass_dir_override() {
  std::lock_guard lock(cell_mutex());
  return cell();
}

std::string glass_dir() { return glass_dir_override().value_or(KESTRUM_DEFAULT_GLASS_DIR); }

std::string coatings_dir() { return KESTRUM_DEFAULT_COATINGS_DIR; }

}  // namespace lumic
