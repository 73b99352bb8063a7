#pragma once
// An open file's descriptor, closed once, and the loop that writes a whole
// buffer through one.
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <utility>

#include "files/file_commands.hpp"

namespace kestrum {

// Closes a descriptor once, on every path out of a function.
class Descriptor {
 public:
  explicit Descriptor(int fd) : fd_(fd) {}
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  Descriptor(Descriptor&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  ~Descriptor() { reset(-1); }
  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  void reset(int fd) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }
  // Closes now and reports the close's own failure (deferred write errors on
  // network file systems surface here): 0 or the errno.
  int close_checked() {
    const int fd = std::exchange(fd_, -1);
    return ::close(fd) == 0 ? 0 : errno;
  }

 private:
  int fd_;
};

// Writes all of `bytes` at the start of the file, continuing after partial
// writes and repeating interrupted ones.
inline std::optional<FileError> write_all(int fd, std::span<const std::byte> bytes) {
  constexpr std::size_t kMaxWriteChunk = std::size_t{1} << 30;
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::pwrite(fd, bytes.data() + done, std::min(bytes.size() - done, kMaxWriteChunk),
                               static_cast<off_t>(done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return os_error(errno);
    }
    if (n == 0) return FileError{std::string(kShortWriteText)};
    done += static_cast<std::size_t>(n);
  }
  return std::nullopt;
}

}  // namespace kestrum
