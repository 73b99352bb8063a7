#include "files/file_commands.hpp"

#include <filesystem>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <random>
#include <system_error>
#include <utility>
#include <vector>

#include "lumic/unicode_upper.hpp"

namespace kestrum {
namespace {

constexpr int kMaxSymlinkHops = 40;  // the kernel's own limit
constexpr std::size_t kMaxWriteChunk = std::size_t{1} << 30;

// Closes a descriptor once, on every path out of a function.
class Descriptor {
 public:
  explicit Descriptor(int fd) : fd_(fd) {}
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  Descriptor(Descriptor&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  ~Descriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  void reset(int fd) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }
  // Closes now and reports the close's own failure (deferred write errors on
  // network file systems surface here).
  int close_checked() {
    const int fd = fd_;
    fd_ = -1;
    return ::close(fd) == 0 ? 0 : errno;
  }

 private:
  int fd_;
};

// The process's umask as the kernel reports it. Reading it with umask() would
// briefly change it under the other threads' feet.
mode_t current_umask() {
  Descriptor fd(::open("/proc/self/status", O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return 022;
  char buffer[4096];
  std::size_t length = 0;
  for (;;) {
    const ssize_t n = ::read(fd.get(), buffer + length, sizeof buffer - length);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    length += static_cast<std::size_t>(n);
    if (length == sizeof buffer) break;
  }
  const std::string_view status(buffer, length);
  constexpr std::string_view key = "\nUmask:";
  const std::size_t at = status.find(key);
  if (at == std::string_view::npos) return 022;
  std::size_t begin = at + key.size();
  while (begin < status.size() && (status[begin] == '\t' || status[begin] == ' ')) ++begin;
  unsigned value = 0;
  const auto [end, ec] = std::from_chars(status.data() + begin, status.data() + status.size(), value, 8);
  (void)end;
  if (ec != std::errc{}) return 022;
  return static_cast<mode_t>(value & 0777);
}

// The pieces of a path between its slashes, "." and ".." included.
std::vector<std::string> path_parts(std::string_view path) {
  std::vector<std::string> parts;
  while (!path.empty()) {
    const std::size_t slash = path.find('/');
    if (slash != 0) parts.emplace_back(path.substr(0, slash));
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return parts;
}

// The file a save replaces or creates: its name in a folder held open, so
// that what the walk checked is what the save writes into.
struct SaveTarget {
  Descriptor folder{-1};
  std::string name;
  std::optional<struct stat> existing;  // none: the file is new
};

// Walks `path` one name at a time, the way the kernel resolves it, but
// following each symbolic link itself: a link that another user made in a
// shared folder (sticky and writable by all, as /tmp) is followed only when
// it is the user's own or the folder owner's, as the kernel's protected
// links rule has it, and a link to a file that does not exist is not
// followed into a new file. Answers the target's folder and name.
std::variant<SaveTarget, FileError> walk_to_save_target(std::string_view path) {
  std::vector<std::string> pending = path_parts(path);
  std::reverse(pending.begin(), pending.end());  // the next name last
  const bool trailing_slash = path.back() == '/';
  SaveTarget target;
  target.folder.reset(::open(path.front() == '/' ? "/" : ".", O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!target.folder.valid()) return os_error(errno);
  int hops = 0;
  bool named_by_link = false;  // the last name came from a link
  while (!pending.empty()) {
    std::string name = std::move(pending.back());
    pending.pop_back();
    const bool last = pending.empty();
    struct stat info {};
    if (::fstatat(target.folder.get(), name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno != ENOENT || !last) return os_error(errno);
      if (trailing_slash) return os_error(EISDIR);  // as creating "name/" would answer
      if (named_by_link) return FileError{std::string(kDanglingLinkText)};
      target.name = std::move(name);
      return target;
    }
    if (S_ISLNK(info.st_mode)) {
      if (++hops > kMaxSymlinkHops) return os_error(ELOOP);
      struct stat folder {};
      if (::fstat(target.folder.get(), &folder) != 0) return os_error(errno);
      const bool shared_folder = (folder.st_mode & (S_ISVTX | S_IWOTH)) == (S_ISVTX | S_IWOTH);
      if (shared_folder && info.st_uid != ::geteuid() && info.st_uid != folder.st_uid) {
        return FileError{std::string(kForeignLinkText)};
      }
      std::vector<char> text(static_cast<std::size_t>(std::max<off_t>(info.st_size, 255)) + 1);
      const ssize_t n = ::readlinkat(target.folder.get(), name.c_str(), text.data(), text.size());
      if (n < 0) return os_error(errno);
      if (static_cast<std::size_t>(n) >= text.size()) return os_error(ENAMETOOLONG);
      const std::string_view link(text.data(), static_cast<std::size_t>(n));
      if (link.empty()) return os_error(ENOENT);
      if (link.front() == '/') {
        target.folder.reset(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
        if (!target.folder.valid()) return os_error(errno);
      }
      std::vector<std::string> parts = path_parts(link);
      if (last) named_by_link = true;
      if (last && parts.empty()) return os_error(EISDIR);  // a link to "/"
      pending.insert(pending.end(), parts.rbegin(), parts.rend());
      continue;
    }
    if (last) {
      if (S_ISDIR(info.st_mode)) return os_error(EISDIR);
      if (trailing_slash) return os_error(ENOTDIR);
      target.name = std::move(name);
      target.existing = info;
      return target;
    }
    if (!S_ISDIR(info.st_mode)) return os_error(ENOTDIR);
    const int next = ::openat(target.folder.get(), name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (next < 0) return os_error(errno);
    target.folder.reset(next);
  }
  return os_error(EISDIR);  // the path names a folder ("/", ".", "a/..")
}

void sync_folder(int folder) {
  // Makes the rename itself durable; a file system that cannot sync folders
  // has already made the data durable, so a failure here changes nothing.
  Descriptor fd(::openat(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.valid()) (void)::fsync(fd.get());
}

// A text buffer of `size` bytes. Large buffers ask for huge pages first: on
// some machines each 4 KiB page fault of a fresh buffer costs tens of
// microseconds, which would dominate reading a large file.
std::string text_buffer(std::size_t size) {
  constexpr std::size_t kHugePage = std::size_t{2} << 20;
  std::string buffer;
  if (size >= 2 * kHugePage) {
    buffer.reserve(size);
    const auto start = reinterpret_cast<std::uintptr_t>(buffer.data());
    const std::uintptr_t first = (start + kHugePage - 1) & ~(kHugePage - 1);
    const std::uintptr_t last = (start + size) & ~(kHugePage - 1);
    if (last > first) (void)::madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
  }
  buffer.resize(size);
  return buffer;
}

// Opens `name` in `folder` (AT_FDCWD: the working folder) for `access`
// without blocking (opening a pipe must not wait for its other end) and gives
// its size. Directories, pipes, sockets and devices have no size to stop at
// and are refused.
std::optional<FileError> open_regular(Descriptor& fd, int folder, const std::string& name, int access,
                                      std::uint64_t& size) {
  fd.reset(::openat(folder, name.c_str(), access | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  if (!fd.valid()) return os_error(errno);
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0) return os_error(errno);
  if (!S_ISREG(info.st_mode)) return FileError{std::string(kNotRegularFileText)};
  size = static_cast<std::uint64_t>(std::max<off_t>(info.st_size, 0));
  return std::nullopt;
}

// Fills `buffer` from the start of the file; a file that ends early leaves
// the buffer cut to what it held.
std::optional<FileError> read_all(int fd, std::string& buffer) {
  std::size_t length = 0;
  while (length < buffer.size()) {
    const ssize_t n = ::pread(fd, buffer.data() + length, buffer.size() - length, static_cast<off_t>(length));
    if (n < 0) {
      if (errno == EINTR) continue;
      return os_error(errno);
    }
    if (n == 0) break;
    length += static_cast<std::size_t>(n);
  }
  buffer.resize(length);
  return std::nullopt;
}

// The saves in progress, so that a stop of the program can wait for them and
// remove the temporary files they leave.
class SavesInProgress {
 public:
  // Creates a temporary file beside the target in `folder` and records it;
  // none with errno set, or with `closing` when the program is stopping.
  std::optional<int> create(int folder, std::string& name, bool& closing) {
    std::lock_guard lock(mutex_);
    closing = closing_;
    if (closing_) return std::nullopt;
    static constexpr std::string_view kLetters = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    thread_local std::mt19937_64 random{std::random_device{}()};
    for (int attempt = 0; attempt < 100; ++attempt) {
      name = ".kestrum-write-";
      for (int i = 0; i < 6; ++i) name += kLetters[random() % kLetters.size()];
      const int fd = ::openat(folder, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
      if (fd < 0 && errno == EEXIST) continue;
      if (fd < 0) return std::nullopt;
      temps_.push_back(Temporary{::fcntl(folder, F_DUPFD_CLOEXEC, 0), name});
      return fd;
    }
    errno = EEXIST;
    return std::nullopt;
  }

  // The save of `name` in `folder` is over (renamed or removed).
  void finished(int folder, const std::string& name) {
    {
      std::lock_guard lock(mutex_);
      struct stat ours {};
      (void)::fstat(folder, &ours);
      std::erase_if(temps_, [&](const Temporary& temp) {
        struct stat theirs {};
        const bool same = temp.name == name && ::fstat(temp.folder, &theirs) == 0 && theirs.st_dev == ours.st_dev &&
                          theirs.st_ino == ours.st_ino;
        if (same) ::close(temp.folder);
        return same;
      });
    }
    idle_.notify_all();
  }

  // A save that overwrites its file where it stands; false when the program
  // is stopping. Each true is followed by one in_place_finished().
  bool begin_in_place() {
    std::lock_guard lock(mutex_);
    if (closing_) return false;
    ++in_place_;
    return true;
  }

  void in_place_finished() {
    {
      std::lock_guard lock(mutex_);
      --in_place_;
    }
    idle_.notify_all();
  }

  void settle(std::chrono::milliseconds grace) {
    std::unique_lock lock(mutex_);
    closing_ = true;
    idle_.wait_for(lock, grace, [&] { return temps_.empty() && in_place_ == 0; });
    // Still running: the target stays as it was; the rename, should it still
    // come, fails on the missing name.
    for (const Temporary& temp : temps_) {
      ::unlinkat(temp.folder, temp.name.c_str(), 0);
      ::close(temp.folder);
    }
    temps_.clear();
  }

 private:
  struct Temporary {
    int folder;  // a descriptor of its own
    std::string name;
  };
  std::mutex mutex_;
  std::condition_variable idle_;
  std::vector<Temporary> temps_;
  int in_place_ = 0;
  bool closing_ = false;
};

SavesInProgress& saves_in_progress() {
  static SavesInProgress saves;
  return saves;
}

// Writes all of `bytes` at the start of the file, continuing after partial
// writes and repeating interrupted ones.
std::optional<FileError> write_all(int fd, std::span<const std::byte> bytes) {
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

// Makes the open file hold exactly `bytes`, durably.
std::optional<FileError> put_content(int fd, std::span<const std::byte> bytes) {
  if (auto error = write_all(fd, bytes)) return error;
  if (::ftruncate(fd, static_cast<off_t>(bytes.size())) != 0) return os_error(errno);
  if (::fsync(fd) != 0) return os_error(errno);
  return std::nullopt;
}

// A writable file in a folder that does not let us create the temporary file
// can only be overwritten where it stands. The old content must survive a
// failure all the same: room for the new bytes is reserved first (a full disk
// refuses here, before a byte changes), and the old bytes are kept in memory
// and put back should a write still fail. `refusal` is why the file could not
// be replaced; it is the answer when the old content is too large to keep.
std::optional<FileError> overwrite_in_place(const SaveTarget& target, std::span<const std::byte> bytes,
                                            int refusal) {
  Descriptor fd(-1);
  std::uint64_t old_size = 0;
  if (auto error = open_regular(fd, target.folder.get(), target.name, O_RDWR | O_NOFOLLOW, old_size)) return error;
  if (old_size > kMaxReadFileBytes) return os_error(refusal);

  if (!bytes.empty() && ::fallocate(fd.get(), FALLOC_FL_KEEP_SIZE, 0, static_cast<off_t>(bytes.size())) != 0) {
    const int error = errno;
    // A file system without reservations still has the old bytes to fall back on.
    if (error != EOPNOTSUPP && error != ENOSYS) {
      (void)::ftruncate(fd.get(), static_cast<off_t>(old_size));  // frees what was reserved past the end
      return os_error(error);
    }
  }

  std::string old_content = text_buffer(static_cast<std::size_t>(old_size));
  if (auto error = read_all(fd.get(), old_content)) return error;

  // Once fsync has succeeded the bytes are on disk; closing cannot lose them.
  auto error = put_content(fd.get(), bytes);
  if (!error) return std::nullopt;
  if (auto restore = put_content(fd.get(), std::as_bytes(std::span(old_content)))) {
    error->message += "; the old content could not be put back: " + restore->message;
  }
  return error;
}

std::optional<FileError> replace_file(const SaveTarget& target, std::span<const std::byte> bytes) {
  const int folder = target.folder.get();
  const struct stat* existing = target.existing ? &*target.existing : nullptr;
  std::string temp;
  bool closing = false;
  const auto created = saves_in_progress().create(folder, temp, closing);
  if (closing) return FileError{std::string(kClosingText)};
  if (!created) {
    const int refusal = errno;
    // A writable file in a folder we may not add files to: replacing is
    // impossible, so it is overwritten where it stands.
    if (existing == nullptr || (refusal != EACCES && refusal != EPERM)) return os_error(refusal);
    if (!saves_in_progress().begin_in_place()) return FileError{std::string(kClosingText)};
    auto error = overwrite_in_place(target, bytes, refusal);
    saves_in_progress().in_place_finished();
    return error;
  }
  Descriptor fd(*created);
  struct Finished {
    int folder;
    const std::string& temp;
    ~Finished() { saves_in_progress().finished(folder, temp); }
  } finished{folder, temp};

  auto fail = [&](FileError error) -> std::optional<FileError> {
    ::unlinkat(folder, temp.c_str(), 0);
    return error;
  };

  // The temporary file is made 0600; give it the mode the target has or a
  // new file would get.
  const mode_t mode = existing != nullptr ? (existing->st_mode & 01777) : (0666 & ~current_umask());
  if (existing != nullptr && (existing->st_uid != ::geteuid() || existing->st_gid != ::getegid())) {
    // Keep the owner where we may (root, or a group we belong to); otherwise
    // the file becomes ours, as with any editor that saves by renaming.
    (void)::fchown(fd.get(), existing->st_uid, existing->st_gid);
  }
  if (::fchmod(fd.get(), mode) != 0) return fail(os_error(errno));
  if (auto error = write_all(fd.get(), bytes)) return fail(*error);
  if (::fsync(fd.get()) != 0) return fail(os_error(errno));
  if (const int error = fd.close_checked()) return fail(os_error(error));
  if (::renameat(folder, temp.c_str(), folder, target.name.c_str()) != 0) return fail(os_error(errno));
  sync_folder(folder);
  return std::nullopt;
}

}  // namespace

void settle_saves_for_exit(std::chrono::milliseconds grace) { saves_in_progress().settle(grace); }

FileError os_error(int error_number) {
  return FileError{std::generic_category().message(error_number) + " (os error " +
                   std::to_string(error_number) + ")"};
}

std::variant<std::string, FileError> read_file(std::string_view path_view, std::uint64_t max_bytes) {
  if (path_view.find('\0') != std::string_view::npos) return FileError{std::string(kNulInPathText)};
  const std::string path(path_view);
  Descriptor fd(-1);
  std::uint64_t size = 0;
  if (auto error = open_regular(fd, AT_FDCWD, path, O_RDONLY, size)) return *error;
  const std::uint64_t limit = std::min(max_bytes, kMaxReadFileBytes);
  if (size > limit) return file_too_large(size, limit);

  // Never past the size the file had when opened: a file that grows while it
  // is read is cut there, one that shrinks ends early.
  std::string content = text_buffer(static_cast<std::size_t>(size));
  if (auto error = read_all(fd.get(), content)) return *error;
  if (!lumic::is_valid_utf8(content)) return FileError{std::string(kInvalidUtf8Text)};
  return content;
}

FileError file_too_large(std::uint64_t size, std::uint64_t limit) {
  return FileError{std::string(kFileTooLargeText) + ": " + std::to_string(size) + " bytes, the limit is " +
                   std::to_string(limit) + " bytes"};
}

std::optional<FileError> atomic_write(std::string_view path, std::span<const std::byte> bytes) {
  if (path.find('\0') != std::string_view::npos) return FileError{std::string(kNulInPathText)};
  if (path.empty()) return os_error(ENOENT);
  auto walked = walk_to_save_target(path);
  if (auto* error = std::get_if<FileError>(&walked)) return *error;
  const SaveTarget& target = std::get<SaveTarget>(walked);
  if (target.existing) {
    // Devices, pipes and sockets are not files to save into; opening a pipe
    // for writing would wait for a reader.
    if (!S_ISREG(target.existing->st_mode)) return FileError{std::string(kNotRegularFileText)};
    // Renaming would bypass the file's own protection: refuse what opening
    // it for writing would refuse (read-only file, read-only mount).
    if (::faccessat(target.folder.get(), target.name.c_str(), W_OK, AT_EACCESS) != 0) return os_error(errno);
  }
  return replace_file(target, bytes);
}

namespace {

std::optional<FileError> save(std::string_view path, std::span<const std::byte> content) {
  if (content.size() > kMaxSaveBytes) {
    return FileError{"content too large: " + std::to_string(content.size()) + " bytes, the limit is " +
                     std::to_string(kMaxSaveBytes) + " bytes (" + std::to_string(kMaxSaveBytes >> 20) + " MiB)"};
  }
  return atomic_write(path, content);
}

}  // namespace

std::optional<FileError> write_file(std::string_view path, std::string_view content) {
  return save(path, std::as_bytes(std::span(content.data(), content.size())));
}

std::string absolute_path(std::string_view path) {
  std::error_code error;
  const std::filesystem::path full = std::filesystem::absolute(std::filesystem::path(path), error);
  return error ? std::string(path) : full.lexically_normal().string();
}

std::optional<FileError> write_bytes(std::string_view path, std::span<const std::uint8_t> data) {
  return save(path, std::as_bytes(data));
}

}  // namespace kestrum
