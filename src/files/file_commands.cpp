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
#include <map>
#include <mutex>
#include <system_error>
#include <utility>
#include <vector>

#include "files/descriptor.hpp"
#include "files/temporary_file.hpp"
#include "lumic/unicode_upper.hpp"

namespace kestrum {
namespace {

constexpr int kMaxSymlinkHops = 40;  // the kernel's own limit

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

// The saves in progress, so that the program's stop can wait for them and
// remove the temporary files they have named and not yet renamed. An
// unnamed temporary file needs no removal: it goes with its descriptor.
class SavesInProgress {
 public:
  using Created = std::variant<TemporaryFile, int>;

  // A save begins in `folder`: its temporary file (recorded at once when it
  // is named from the start), or the errno of its creation, and the save's
  // number in `id`; none when the program is stopping. Each answer but none
  // is followed by one end(id), which also counts a save made in place.
  std::optional<Created> begin(int folder, std::uint64_t& id) {
    std::lock_guard lock(mutex_);
    if (closing_) return std::nullopt;
    id = ++last_id_;
    Created created = TemporaryFile::create(folder, TemporaryNames{".kestrum-write-", ""});
    running_[id];
    if (const auto* temp = std::get_if<TemporaryFile>(&created); temp != nullptr && temp->named()) {
      record(id, folder, temp->name());
    }
    return created;
  }

  // Names the whole temporary file of save `id` and records the name, unless
  // the stop has already removed the temporary files: then the save is
  // refused (kClosingText). One named from the start is recorded already.
  std::optional<FileError> name(std::uint64_t id, int folder, TemporaryFile& temp) {
    std::lock_guard lock(mutex_);
    if (temp.named()) return std::nullopt;
    if (settled_) return FileError{std::string(kClosingText)};
    if (const int error = temp.give_name()) return os_error(error);
    record(id, folder, temp.name());
    return std::nullopt;
  }

  // Save `id` is over: its temporary file is renamed or removed.
  void end(std::uint64_t id) {
    {
      std::lock_guard lock(mutex_);
      const auto at = running_.find(id);
      if (at->second.folder >= 0) ::close(at->second.folder);
      running_.erase(at);
    }
    idle_.notify_all();
  }

  void settle(std::chrono::milliseconds grace) {
    std::unique_lock lock(mutex_);
    closing_ = true;
    idle_.wait_for(lock, grace, [&] { return running_.empty(); });
    // Still running: the target stays as it was; the rename, should it still
    // come, fails on the missing name, and an unnamed file is not named.
    settled_ = true;
    for (auto& [id, save] : running_) {
      if (save.folder < 0) continue;
      ::unlinkat(save.folder, save.temporary.c_str(), 0);
      ::close(std::exchange(save.folder, -1));
    }
  }

 private:
  struct Running {
    int folder = -1;  // a descriptor of its own, while its temporary file is named
    std::string temporary;
  };
  void record(std::uint64_t id, int folder, const std::string& name) {
    Running& save = running_[id];
    save.folder = ::fcntl(folder, F_DUPFD_CLOEXEC, 0);
    save.temporary = name;
  }

  std::mutex mutex_;
  std::condition_variable idle_;
  std::map<std::uint64_t, Running> running_;
  std::uint64_t last_id_ = 0;
  bool closing_ = false;  // no save begins
  bool settled_ = false;  // the wait is over: no temporary file is named
};

SavesInProgress& saves_in_progress() {
  static SavesInProgress saves;
  return saves;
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
  SavesInProgress& saves = saves_in_progress();
  std::uint64_t id = 0;
  auto created = saves.begin(folder, id);
  if (!created) return FileError{std::string(kClosingText)};
  struct Ended {
    SavesInProgress& saves;
    std::uint64_t id;
    ~Ended() { saves.end(id); }
  } ended{saves, id};
  if (const int* refusal = std::get_if<int>(&*created)) {
    // A writable file in a folder we may not add files to: replacing is
    // impossible, so it is overwritten where it stands.
    if (existing == nullptr || (*refusal != EACCES && *refusal != EPERM)) return os_error(*refusal);
    return overwrite_in_place(target, bytes, *refusal);
  }
  // Removed, should the save fail, before the save counts as ended.
  TemporaryFile temp = std::move(std::get<TemporaryFile>(*created));

  // The temporary file is made 0600; give it the mode the target has or a
  // new file would get.
  const mode_t mode = existing != nullptr ? (existing->st_mode & 01777) : (0666 & ~current_umask());
  if (existing != nullptr && (existing->st_uid != ::geteuid() || existing->st_gid != ::getegid())) {
    // Keep the owner where we may (root, or a group we belong to); otherwise
    // the file becomes ours, as with any editor that saves by renaming.
    (void)::fchown(temp.fd(), existing->st_uid, existing->st_gid);
  }
  if (::fchmod(temp.fd(), mode) != 0) return os_error(errno);
  if (auto error = write_all(temp.fd(), bytes)) return error;
  if (::fsync(temp.fd()) != 0) return os_error(errno);
  if (auto error = saves.name(id, folder, temp)) return error;
  if (const int error = temp.close()) return os_error(error);
  if (const int error = temp.replace(target.name)) return os_error(error);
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
