#include "files/temporary_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <random>
#include <utility>

namespace kestrum {
namespace {

constexpr std::string_view kNameLetters = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
constexpr int kNameAttempts = 100;

// The file's name in /proc, through which linkat names an unnamed file (its
// AT_EMPTY_PATH form needs a capability a user has not).
std::string proc_path(int fd) { return "/proc/self/fd/" + std::to_string(fd); }

}  // namespace

std::string TemporaryNames::fresh() const {
  thread_local std::mt19937_64 random{std::random_device{}()};
  std::string name = prefix;
  for (std::size_t i = 0; i < kLetters; ++i) name += kNameLetters[random() % kNameLetters.size()];
  return name + suffix;
}

bool TemporaryNames::matches(std::string_view name) const {
  if (name.size() != prefix.size() + kLetters + suffix.size() || !name.starts_with(prefix) ||
      !name.ends_with(suffix)) {
    return false;
  }
  const std::string_view random = name.substr(prefix.size(), kLetters);
  return std::ranges::all_of(random, [](char c) { return kNameLetters.find(c) != std::string_view::npos; });
}

TemporaryFile::TemporaryFile(int folder, Descriptor fd, TemporaryNames names, std::string name)
    : folder_(folder), fd_(std::move(fd)), names_(std::move(names)), name_(std::move(name)) {}

TemporaryFile::TemporaryFile(TemporaryFile&& other) noexcept
    : folder_(other.folder_),
      fd_(std::move(other.fd_)),
      names_(std::move(other.names_)),
      name_(std::exchange(other.name_, {})) {}

TemporaryFile::~TemporaryFile() {
  if (named()) ::unlinkat(folder_, name_.c_str(), 0);
}

std::variant<TemporaryFile, int> TemporaryFile::create(int folder, TemporaryNames names) {
  Descriptor unnamed(::openat(folder, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600));
  // Without /proc it could never be named: a named file is made instead.
  struct stat reachable {};
  if (unnamed.valid() && ::stat(proc_path(unnamed.get()).c_str(), &reachable) == 0) {
    return TemporaryFile(folder, std::move(unnamed), std::move(names), "");
  }
  for (int attempt = 0; attempt < kNameAttempts; ++attempt) {
    std::string name = names.fresh();
    const int fd = ::openat(folder, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0) return TemporaryFile(folder, Descriptor(fd), std::move(names), std::move(name));
    if (errno != EEXIST) return errno;
  }
  return EEXIST;
}

int TemporaryFile::give_name() {
  if (named()) return 0;
  const std::string source = proc_path(fd_.get());
  for (int attempt = 0; attempt < kNameAttempts; ++attempt) {
    std::string name = names_.fresh();
    if (::linkat(AT_FDCWD, source.c_str(), folder_, name.c_str(), AT_SYMLINK_FOLLOW) == 0) {
      name_ = std::move(name);
      return 0;
    }
    if (errno != EEXIST) return errno;
  }
  return EEXIST;
}

int TemporaryFile::replace(const std::string& target) {
  if (const int error = give_name()) return error;
  if (::renameat(folder_, name_.c_str(), folder_, target.c_str()) != 0) return errno;
  name_.clear();  // the name is the target's now
  // Makes the rename itself durable; a file system that cannot sync folders
  // has already made the data durable, so a failure here changes nothing.
  Descriptor folder(::openat(folder_, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (folder.valid()) (void)::fsync(folder.get());
  return 0;
}

}  // namespace kestrum
