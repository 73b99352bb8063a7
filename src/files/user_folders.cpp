/*
 * Chooses the user's folders from the environment, falling back step by step: the config folder
 * rests on the home folder, and that on a private folder in the temporary one. Each answer is
 * either a path or a text saying why there is none, and callers must test which they got.
 */
#include "files/user_folders.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "files/file_commands.hpp"
#include "lumic/unicode_upper.hpp"

namespace kestrum {
namespace fs = std::filesystem;
namespace {

// The variable's value when it is an absolute path in valid UTF-8.
const char* absolute_path_variable(const char* name) {
  const char* value = std::getenv(name);
  // An empty variable fails the '/' test too, so it counts as unset.
  if (value == nullptr || value[0] != '/' || !lumic::is_valid_utf8(value)) return nullptr;
  return value;
}

std::variant<fs::path, std::string> private_temporary_folder() {
  const char* temporary = absolute_path_variable("TMPDIR");
  const fs::path folder = fs::path(temporary != nullptr ? temporary : "/tmp") /
                          ("kestrum-" + std::to_string(::geteuid()));
  const auto refusal = [&](const std::string& why) {
    return "HOME is not set, and the private folder " + folder.string() + " " + why;
  };
  // Creating first and checking afterwards puts a folder that was already there through the same
  // tests as a new one.
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return refusal("cannot be made: " + os_error(errno).message);
  struct stat info {};
  if (::lstat(folder.c_str(), &info) != 0) return refusal("cannot be read: " + os_error(errno).message);
  if (!S_ISDIR(info.st_mode)) return refusal("is not a folder");
  if (info.st_uid != ::geteuid()) return refusal("belongs to another user");
  // Any group or other bit refuses the folder: 0750 leaves 050, 0700 leaves 0.
  if ((info.st_mode & 077) != 0) return refusal("may be opened by other users");
  return folder;
}

}  // namespace

std::variant<fs::path, std::string> user_home_folder() {
  if (const char* home = absolute_path_variable("HOME")) return fs::path(home);
  return private_temporary_folder();
}

std::variant<fs::path, std::string> user_config_folder() {
  if (const char* config = absolute_path_variable("XDG_CONFIG_HOME")) return fs::path(config);
  auto home = user_home_folder();
  if (auto* folder = std::get_if<fs::path>(&home)) return *folder / ".config";
  // Here `home` holds the reason, passed on unchanged.
  return home;
}

}  // namespace kestrum
