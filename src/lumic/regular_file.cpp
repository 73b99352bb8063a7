/*
 * Opens the path once and makes every later check and read through that descriptor, so the file
 * whose type and size were checked is the one read.
 */
#include "lumic/regular_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace lumic {
namespace {

MaterialError system_error(int error) {
  return material_error(std::error_code(error, std::generic_category()).message());
}

}  // namespace

MaterialResult<std::string> read_regular_file(const std::filesystem::path& path) {
  // O_NONBLOCK: opening a FIFO must not wait for a writer.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) return system_error(errno);
  struct stat info {};
  if (::fstat(fd, &info) != 0) {
    // Saved first, since close may overwrite errno.
    const int error = errno;
    ::close(fd);
    return system_error(error);
  }
  if (!S_ISREG(info.st_mode)) {
    ::close(fd);
    return material_error(kNotRegularFileText);
  }
  const auto size = static_cast<std::uint64_t>(info.st_size > 0 ? info.st_size : 0);
  // A file of exactly 16777216 bytes still passes.
  if (size > kMaxMaterialFileBytes) {
    ::close(fd);
    return material_error("file too large: " + std::to_string(size) + " bytes, the limit is " +
                          std::to_string(kMaxMaterialFileBytes) + " bytes");
  }
  std::string bytes(static_cast<std::size_t>(size), '\0');
  std::size_t length = 0;
  while (length < bytes.size()) {
    const ssize_t got = ::read(fd, bytes.data() + length, bytes.size() - length);
    if (got < 0) {
      // A signal came before any byte was read; length is unchanged, so the same read is repeated.
      if (errno == EINTR) continue;
      const int error = errno;
      ::close(fd);
      return system_error(error);
    }
    // The file ended before its reported size: with 100 bytes expected and 60 read, the resize
    // below keeps 60.
    if (got == 0) break;
    length += static_cast<std::size_t>(got);
  }
  ::close(fd);
  bytes.resize(length);
  return bytes;
}

}  // namespace lumic
