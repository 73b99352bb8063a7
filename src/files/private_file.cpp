/*
 * Replaces a private state file through a temporary file beside it, and clears away those that
 * killed writers left. Both jobs open the target's folder once and work relative to that
 * descriptor, so they stay in the same folder even if its path is moved meanwhile. Writing and
 * cleanup share one naming pattern, which must stay common to both or leftovers would no longer be
 * recognised.
 */
#include "files/private_file.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace kestrum {
namespace {

// A bare file name has an empty parent path, which open would refuse: "state" gives ".".
std::filesystem::path folder_of(const std::filesystem::path& target) {
  return target.parent_path().empty() ? "." : target.parent_path();
}

}  // namespace

TemporaryNames private_temporary_names(const std::filesystem::path& target) {
  return TemporaryNames{"." + target.filename().string() + ".", ".tmp"};
}

std::optional<struct stat> replace_private_file(const std::filesystem::path& target, std::string_view text) {
  const Descriptor folder(::open(folder_of(target).c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!folder.valid()) return std::nullopt;
  // Declared after `folder`, hence destroyed before it: the destructor unlinks a leftover name
  // through that descriptor.
  auto created = TemporaryFile::create(folder.get(), private_temporary_names(target));
  auto* temp = std::get_if<TemporaryFile>(&created);
  if (temp == nullptr) return std::nullopt;
  // The chain below stops at its first failure. The name must be given before the close, since it
  // is linked through the open descriptor.
  struct stat info {};
  // The umask may only take bits away; the mode is set whatever it is. The
  // status is taken before the rename: what stands at the name afterwards
  // may already be another program's.
  const bool replaced = ::fchmod(temp->fd(), 0600) == 0 &&
                        !write_all(temp->fd(), std::as_bytes(std::span(text.data(), text.size()))) &&
                        ::fsync(temp->fd()) == 0 && ::fstat(temp->fd(), &info) == 0 && temp->give_name() == 0 &&
                        temp->close() == 0 && temp->replace(target.filename()) == 0;
  if (!replaced) return std::nullopt;
  return info;
}

void remove_stale_temporaries(const std::filesystem::path& target, const std::function<bool()>& no_writer) {
  const Descriptor folder(::open(folder_of(target).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!folder.valid()) return;
  // closedir closes the descriptor it was given, so the listing gets a duplicate and `folder`
  // stays usable below.
  DIR* listing = ::fdopendir(::fcntl(folder.get(), F_DUPFD_CLOEXEC, 0));
  if (listing == nullptr) return;
  const TemporaryNames names = private_temporary_names(target);
  std::vector<std::string> stale;
  while (const dirent* entry = ::readdir(listing)) {
    if (names.matches(entry->d_name)) stale.emplace_back(entry->d_name);
  }
  ::closedir(listing);
  // Asked after the listing: a file that a writer creates later is not in `stale`.
  if (stale.empty() || !no_writer()) return;
  for (const std::string& name : stale) {
    struct stat info {};
    if (::fstatat(folder.get(), name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(info.st_mode)) {
      ::unlinkat(folder.get(), name.c_str(), 0);
    }
  }
}

}  // namespace kestrum
