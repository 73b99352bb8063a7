#include "store/page_storage.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <algorithm>
#include <charconv>
#include <chrono>
#include <iostream>
#include <thread>

#include "files/private_file.hpp"
#include "files/user_folders.hpp"
#include "lumic/unicode_upper.hpp"
#include "router/member_index.hpp"
#include "router/request_body.hpp"

namespace kestrum {
namespace fs = std::filesystem;

bool is_storage_key(std::string_view key) {
  if (key.empty() || key.size() > 64) return false;
  for (const char c : key) {
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                    c == '_' || c == '.' || c == '-';
    if (!ok) return false;
  }
  return true;
}

std::variant<fs::path, std::string> default_storage_file() {
  auto config = user_config_folder();
  if (auto* folder = std::get_if<fs::path>(&config)) return *folder / "kestrum" / "page-storage.json";
  return config;
}

namespace {

std::size_t used_bytes(const Json& items) {
  std::size_t total = 0;
  for (const auto& [key, value] : items.items()) {
    total += key.size() + (value.is_string() ? value.get_ref<const std::string&>().size() : 0);
  }
  return total;
}

// Reads the store's text in one pass: its items are the texts under storage
// keys of the outer object. Each key is found in constant time, so a store of
// any size loads in time linear in its text. A key given twice keeps its place
// and its last value, as the tree type's own parser keeps it; other members
// are read over and dropped. The text is damaged unless it is one object
// nested no deeper than a request may be.
class StoreReader {
 public:
  explicit StoreReader(Json& items) : items_(items), index_(items) {}

  bool null() { return member(Json()); }
  bool boolean(bool) { return member(Json()); }
  bool number_integer(Json::number_integer_t) { return member(Json()); }
  bool number_unsigned(Json::number_unsigned_t) { return member(Json()); }
  bool number_float(Json::number_float_t, const std::string&) { return member(Json()); }
  bool string(std::string& value) { return member(Json(std::move(value))); }
  bool binary(Json::binary_t&) { return member(Json()); }
  bool start_object(std::size_t) { return open(true); }
  bool start_array(std::size_t) { return open(false); }
  bool end_object() { return close(); }
  bool end_array() { return close(); }
  bool key(std::string& name) {
    if (depth_ == 1) key_ = is_storage_key(name) ? std::optional<std::string>(std::move(name)) : std::nullopt;
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) { return false; }

  // Drops the keys whose last value was not a text.
  void finish() {
    if (!dropped_) return;
    Json kept = Json::object();
    auto& members = kept.get_ref<Json::object_t&>();
    for (auto& [key, value] : items_.get_ref<Json::object_t&>()) {
      if (value.is_string()) members.emplace_back(key, std::move(value));
    }
    items_ = std::move(kept);
  }

 private:
  // A value at the outer object's level is an item when it is a text under a
  // storage key; anything else under such a key drops it.
  bool member(Json value) {
    if (depth_ == 0) return false;  // the store is not an object
    if (depth_ == 1 && key_) {
      dropped_ = dropped_ || !value.is_string();
      index_.slot(std::move(*key_)) = std::move(value);
      key_.reset();
    }
    return true;
  }
  bool open(bool object) {
    if (depth_ == 0 && !object) return false;
    if (depth_ >= 1 && !member(Json())) return false;
    return ++depth_ <= kMaxJsonNesting;
  }
  bool close() {
    --depth_;
    return true;
  }

  Json& items_;
  MemberIndex index_;
  std::size_t depth_ = 0;
  std::optional<std::string> key_;
  bool dropped_ = false;
};

// Whatever stands at the store's name and is not a store we can read (a
// pipe, a folder, a huge file, text that is not the store's JSON) is damaged.
bool is_damaged_entry(const fs::path& file) {
  struct stat info {};
  return ::stat(file.c_str(), &info) == 0 && !S_ISREG(info.st_mode);
}

long long modified_ns(const struct stat& info) {
  return static_cast<long long>(info.st_mtim.tv_sec) * 1'000'000'000 + info.st_mtim.tv_nsec;
}

void report(const fs::path& file, const std::string& why) {
  std::cerr << "kestrum: the page storage " + file.string() + " is not read: " + why +
                   "; it is set aside at the first change\n"
            << std::flush;
}

// The count of changes the lock file holds as decimal text; none when it
// holds no count.
std::optional<unsigned long long> count_in(int fd) {
  char text[24];
  const ssize_t n = ::pread(fd, text, sizeof text, 0);
  if (n < 0) return std::nullopt;
  unsigned long long count = 0;
  if (n == 0) return count;
  const auto [end, error] = std::from_chars(text, text + n, count);
  if (error != std::errc() || end != text + n) return std::nullopt;
  return count;
}

// The count read without the lock: a change bumps it only after its file is
// in place, so a count that looks unchanged never hides a newer file for
// long (the file's own stamp is compared too).
std::optional<unsigned long long> count_of(const fs::path& lock_file) {
  const int fd = ::open(lock_file.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) return std::nullopt;
  struct stat info {};
  const bool regular = ::fstat(fd, &info) == 0 && S_ISREG(info.st_mode);
  const auto count = regular ? count_in(fd) : std::nullopt;
  ::close(fd);
  return count;
}

}  // namespace

// The lock on the lock file that a change holds until its file is in place;
// none when the file cannot be opened (its folder is missing, say) or the
// lock is not free by the deadline. The file holds as decimal text the count
// of changes written under it: a program whose count differs from the one it
// last saw has missed another's change, even one that left the store's size,
// time and inode as they were.
class PageStorage::FileLock {
 public:
  FileLock(const fs::path& file, std::chrono::steady_clock::time_point deadline) {
    fd_ = ::open(file.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY | O_NONBLOCK, 0600);
    if (fd_ < 0) return;
    struct stat info {};
    int locked = -1;
    if (::fstat(fd_, &info) == 0 && S_ISREG(info.st_mode)) {
      // Another window holds it for one change; a program that keeps it
      // (stopped in a debugger, say) must not hold this one's requests for
      // good: past the deadline the change is refused.
      auto pause = std::chrono::milliseconds(1);
      while ((locked = ::flock(fd_, LOCK_EX | LOCK_NB)) != 0 && (errno == EINTR || errno == EWOULDBLOCK) &&
             std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(pause);
        pause = std::min(pause * 2, std::chrono::milliseconds(20));
      }
    }
    if (locked != 0) {
      ::close(fd_);
      fd_ = -1;
    }
  }
  ~FileLock() {
    if (fd_ >= 0) ::close(fd_);  // lets the lock go
  }
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;

  bool held() const { return fd_ >= 0; }

  // The count of changes; none without the lock or a count.
  std::optional<unsigned long long> changes() const { return fd_ < 0 ? std::nullopt : count_in(fd_); }

  // Counts one more change: the new count, or none when it could not be written.
  std::optional<unsigned long long> count_change() {
    const auto before = changes();
    if (!before) return std::nullopt;
    const std::string text = std::to_string(*before + 1);
    if (::pwrite(fd_, text.data(), text.size(), 0) != static_cast<ssize_t>(text.size()) ||
        ::ftruncate(fd_, static_cast<off_t>(text.size())) != 0) {
      return std::nullopt;
    }
    return *before + 1;
  }

 private:
  int fd_ = -1;
};

PageStorage::PageStorage(fs::path file) : file_(std::move(file)) {
  // A program killed while writing the store may have left its temporary
  // file. Every write happens under the lock, so the lock taken without
  // waiting means none is in progress; one another program holds now leaves
  // them for a later start.
  std::optional<FileLock> no_writer;
  remove_stale_temporaries(file_, [&] {
    no_writer.emplace(lock_file(), std::chrono::steady_clock::time_point{});  // tried once
    return no_writer->held();
  });
  no_writer.reset();
  hold(load(Snapshot{}, count_of(lock_file())));
}

fs::path PageStorage::lock_file() const {
  fs::path lock = file_;
  lock += ".lock";
  return lock;
}

PageStorage::SnapshotPtr PageStorage::held() const {
  std::lock_guard lock(mutex_);
  return held_;
}

void PageStorage::hold(SnapshotPtr snapshot) {
  std::lock_guard lock(mutex_);
  held_ = std::move(snapshot);
}

PageStorage::SnapshotPtr PageStorage::fresh(const std::optional<unsigned long long>& changes) {
  SnapshotPtr snapshot = held();
  if (snapshot->state != State::unreadable && changes == snapshot->changes && stamp_on_disk() == snapshot->stamp) {
    return snapshot;
  }
  // Two readers may both read a new version; whichever is held last, the
  // next read compares it with the disk again.
  snapshot = load(*snapshot, changes);
  hold(snapshot);
  return snapshot;
}

PageStorage::Stamp PageStorage::stamp_on_disk() const {
  struct stat info {};
  if (::stat(file_.c_str(), &info) != 0) return Stamp{};
  return Stamp{true, info.st_dev, info.st_ino, info.st_size, modified_ns(info)};
}

PageStorage::SnapshotPtr PageStorage::load(const Snapshot& before,
                                           const std::optional<unsigned long long>& changes) const {
  const auto settle = [&](State state, Stamp stamp, Json items = Json::object(), std::size_t used = 0) {
    // A passing failure keeps what was held: it is read again next time.
    if (state == State::unreadable) {
      auto kept = std::make_shared<Snapshot>(before);
      kept->state = state;
      return SnapshotPtr(std::move(kept));
    }
    auto next = std::make_shared<Snapshot>();
    next->state = state;
    next->stamp = stamp;
    next->changes = changes;
    next->text = write_json(items);
    next->items = std::move(items);
    next->used_bytes = used;
    return SnapshotPtr(std::move(next));
  };
  // Without blocking: opening a pipe must not wait for a writer.
  const int fd = ::open(file_.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) {
    if (errno == ENOENT) return settle(State::absent, stamp_on_disk());
    if (!is_damaged_entry(file_)) return settle(State::unreadable, {});
    report(file_, "it is not a regular file");  // a socket cannot be opened at all
    return settle(State::damaged, stamp_on_disk());
  }
  struct stat info {};
  if (::fstat(fd, &info) != 0) {
    ::close(fd);
    return settle(State::unreadable, {});
  }
  const Stamp stamp{true, info.st_dev, info.st_ino, info.st_size, modified_ns(info)};
  if (!S_ISREG(info.st_mode) || info.st_size > static_cast<off_t>(kMaxFileBytes)) {
    ::close(fd);
    report(file_, S_ISREG(info.st_mode) ? "it is larger than " + std::to_string(kMaxFileBytes) + " bytes"
                                        : "it is not a regular file");
    return settle(State::damaged, stamp);
  }
  std::string text(static_cast<std::size_t>(info.st_size), '\0');
  std::size_t length = 0;
  while (length < text.size()) {
    const ssize_t n = ::read(fd, text.data() + length, text.size() - length);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ::close(fd);
      return settle(State::unreadable, {});
    }
    if (n == 0) break;
    length += static_cast<std::size_t>(n);
  }
  ::close(fd);
  text.resize(length);
  // A file nested too deep is as damaged as one that is not JSON.
  Json items = Json::object();
  StoreReader reader(items);
  if (!Json::sax_parse(text, &reader)) {
    report(file_, "it is not the page store's JSON");
    return settle(State::damaged, stamp);
  }
  reader.finish();
  const std::size_t used = used_bytes(items);
  if (used > kQuotaBytes) {
    report(file_, "its items take " + std::to_string(used) + " bytes, more than the quota of " +
                      std::to_string(kQuotaBytes));
    return settle(State::damaged, stamp);
  }
  return settle(State::readable, stamp, std::move(items), used);
}

std::optional<fs::path> PageStorage::set_aside() const {
  const std::time_t now = std::time(nullptr);
  std::tm utc{};
  ::gmtime_r(&now, &utc);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y%m%dT%H%M%SZ", &utc);
  for (int attempt = 0; attempt < 100; ++attempt) {
    fs::path aside = file_;
    aside += ".damaged-" + std::string(stamp) + (attempt == 0 ? "" : "-" + std::to_string(attempt));
    // Never over an earlier damaged store.
    if (::renameat2(AT_FDCWD, file_.c_str(), AT_FDCWD, aside.c_str(), RENAME_NOREPLACE) == 0) return aside;
    if (errno != EEXIST) return std::nullopt;
  }
  return std::nullopt;
}

std::shared_ptr<const std::string> PageStorage::items_text() {
  SnapshotPtr snapshot = fresh(count_of(lock_file()));
  const std::string* text = &snapshot->text;
  return {std::move(snapshot), text};
}

Json PageStorage::items() { return fresh(count_of(lock_file()))->items; }

std::optional<std::string> PageStorage::item(std::string_view key) {
  const SnapshotPtr snapshot = fresh(count_of(lock_file()));
  const auto at = snapshot->items.find(std::string(key));
  if (at == snapshot->items.end()) return std::nullopt;
  return at->get<std::string>();
}

PageStorage::Outcome PageStorage::write(Snapshot next, FileLock& lock) {
  next.text = write_json(next.items);
  if (next.text.size() > kMaxFileBytes) return Outcome::over_quota;
  const auto written = replace_private_file(file_, next.text);
  if (!written) return Outcome::write_failed;
  next.stamp = Stamp{true, written->st_dev, written->st_ino, written->st_size, modified_ns(*written)};
  next.state = State::readable;
  next.changes = lock.count_change();
  hold(std::make_shared<const Snapshot>(std::move(next)));
  return Outcome::stored;
}

PageStorage::Outcome PageStorage::set(std::string_view key, const std::optional<std::string>& value,
                                      const std::optional<Expected>& expected,
                                      std::optional<std::chrono::steady_clock::time_point> by) {
  if (!is_storage_key(key)) return Outcome::bad_key;
  if (value && !lumic::is_valid_utf8(*value)) return Outcome::bad_value;
  // One deadline for both waits: each change is answered within it, however
  // many wait beside it.
  const auto deadline = by.value_or(std::chrono::steady_clock::now() + kChangeWait);
  std::unique_lock turn(changing_, deadline);
  if (!turn.owns_lock()) return Outcome::write_failed;
  std::error_code error;
  fs::create_directories(file_.parent_path(), error);
  // Held until the file is replaced: no other program's change comes between
  // this read and this write.
  FileLock file_lock(lock_file(), deadline);
  if (!file_lock.held()) return Outcome::write_failed;
  // Another program (a second window) wrote the store since: its items are
  // read first, so that this change does not write over them.
  const SnapshotPtr now = fresh(file_lock.changes());
  // What could not be read is never written over: a passing failure refuses,
  // a damaged store is kept under another name before a new one starts.
  if (now->state == State::unreadable) return Outcome::write_failed;

  const std::string name(key);
  const auto at = now->items.find(name);
  const bool existed = at != now->items.end();
  const std::optional<std::string> before =
      existed ? std::optional<std::string>(at->get<std::string>()) : std::nullopt;
  if (expected && expected->value != before) return Outcome::changed;
  if (!value && !existed) return Outcome::stored;
  const std::size_t used = now->used_bytes - (existed ? name.size() + before->size() : 0) +
                           (value ? name.size() + value->size() : 0);
  if (used > kQuotaBytes) return Outcome::over_quota;

  Snapshot next;
  next.items = now->items;
  next.used_bytes = used;
  if (value) {
    next.items[name] = *value;
  } else {
    next.items.erase(name);
  }
  if (now->state == State::damaged) {
    const auto aside = set_aside();
    if (!aside) return Outcome::write_failed;
    std::cerr << "kestrum: the page storage " + file_.string() + " could not be read; it is kept as " +
                     aside->string() + " and a new one is started\n"
              << std::flush;
  }
  return write(std::move(next), file_lock);
}

}  // namespace kestrum
