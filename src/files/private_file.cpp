#include "files/private_file.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <random>
#include <string>

namespace kestrum {

std::optional<struct stat> replace_private_file(const std::filesystem::path& target, std::string_view text) {
  std::random_device random;
  const std::filesystem::path temp =
      target.parent_path() / ("." + target.filename().string() + "." + std::to_string(random()) + ".tmp");
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return std::nullopt;
  // The umask may only take bits away; the mode is set whatever it is.
  bool written = ::fchmod(fd, 0600) == 0;
  std::size_t done = 0;
  while (written && done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) written = false;
    else done += static_cast<std::size_t>(n);
  }
  struct stat info {};
  // Taken before the rename: what stands at the name afterwards may already
  // be another program's.
  written = written && ::fsync(fd) == 0 && ::fstat(fd, &info) == 0;
  if (::close(fd) != 0 || !written || ::rename(temp.c_str(), target.c_str()) != 0) {
    ::unlink(temp.c_str());
    return std::nullopt;
  }
  // The rename itself reaches the disk with its folder.
  const std::filesystem::path folder = target.parent_path().empty() ? "." : target.parent_path();
  if (const int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dir >= 0) {
    (void)::fsync(dir);
    ::close(dir);
  }
  return info;
}

}  // namespace kestrum
