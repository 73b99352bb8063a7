#pragma once
// The files a process holds open, as /proc lists them: how a test sees a
// write in progress whose file has no name yet.
#include <sys/types.h>

#include <filesystem>
#include <string>
#include <system_error>

namespace kestrum::testing {

// Whether process `pid` holds a file of `folder` open, named or unnamed
// ("<folder>/#<inode> (deleted)").
inline bool holds_file_in(pid_t pid, const std::filesystem::path& folder) {
  const std::string prefix = folder.string() + "/";
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", error)) {
    const auto target = std::filesystem::read_symlink(entry.path(), error);
    if (!error && target.string().starts_with(prefix)) return true;
  }
  return false;
}

}  // namespace kestrum::testing
