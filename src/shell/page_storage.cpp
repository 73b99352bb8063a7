#include "shell/page_storage.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <iostream>
#include <random>

#include "files/user_folders.hpp"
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

PageStorage::PageStorage(fs::path file) : file_(std::move(file)) {}

namespace {

std::size_t used_bytes(const Json& items) {
  std::size_t total = 0;
  for (const auto& [key, value] : items.items()) {
    total += key.size() + (value.is_string() ? value.get_ref<const std::string&>().size() : 0);
  }
  return total;
}

// Writes `text` beside `target` and renames it over: readers see the old or the
// new file, never half of one.
bool replace_file(const fs::path& target, const std::string& text) {
  std::error_code error;
  fs::create_directories(target.parent_path(), error);
  std::random_device random;
  const fs::path temp = target.parent_path() /
                        ("." + target.filename().string() + "." + std::to_string(random()) + ".tmp");
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  std::size_t written = 0;
  while (written < text.size()) {
    const ssize_t n = ::write(fd, text.data() + written, text.size() - written);
    if (n < 0) {
      if (errno == EINTR) continue;
      ::close(fd);
      ::unlink(temp.c_str());
      return false;
    }
    written += static_cast<std::size_t>(n);
  }
  const bool synced = ::fsync(fd) == 0;
  if (::close(fd) != 0 || !synced || ::rename(temp.c_str(), target.c_str()) != 0) {
    ::unlink(temp.c_str());
    return false;
  }
  return true;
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

}  // namespace

namespace {

// Whatever stands at the store's name and is not a store we can read (a
// pipe, a folder, a huge file, text that is not the store's JSON) is damaged.
bool is_damaged_entry(const fs::path& file) {
  struct stat info {};
  return ::stat(file.c_str(), &info) == 0 && !S_ISREG(info.st_mode);
}

}  // namespace

PageStorage::Loaded PageStorage::load_locked() const {
  // Without blocking: opening a pipe must not wait for a writer.
  const int fd = ::open(file_.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) {
    if (errno == ENOENT) return {Json::object(), State::absent};
    // A socket cannot be opened at all; anything else is a passing failure.
    return {Json::object(), is_damaged_entry(file_) ? State::damaged : State::unreadable};
  }
  struct stat info {};
  if (::fstat(fd, &info) != 0) {
    ::close(fd);
    return {Json::object(), State::unreadable};
  }
  if (!S_ISREG(info.st_mode) || info.st_size > static_cast<off_t>(kMaxFileBytes)) {
    ::close(fd);
    return {Json::object(), State::damaged};
  }
  std::string text(static_cast<std::size_t>(info.st_size), '\0');
  std::size_t length = 0;
  while (length < text.size()) {
    const ssize_t n = ::read(fd, text.data() + length, text.size() - length);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ::close(fd);
      return {Json::object(), State::unreadable};
    }
    if (n == 0) break;
    length += static_cast<std::size_t>(n);
  }
  ::close(fd);
  text.resize(length);
  // A file nested too deep is as damaged as one that is not JSON.
  Json items = Json::object();
  StoreReader reader(items);
  if (!Json::sax_parse(text, &reader)) return {Json::object(), State::damaged};
  reader.finish();
  return {std::move(items), State::readable};
}

std::optional<fs::path> PageStorage::set_aside_locked() const {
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

Json PageStorage::items() const {
  std::lock_guard lock(mutex_);
  return load_locked().items;
}

PageStorage::Outcome PageStorage::set(std::string_view key, const std::optional<std::string>& value) {
  if (!is_storage_key(key)) return Outcome::bad_key;
  std::lock_guard lock(mutex_);
  Loaded loaded = load_locked();
  // What could not be read is never written over: a passing failure refuses,
  // a damaged store is kept under another name before a new one starts.
  if (loaded.state == State::unreadable) return Outcome::write_failed;
  Json& items = loaded.items;
  if (value) {
    items[std::string(key)] = *value;
    if (used_bytes(items) > kQuotaBytes) return Outcome::over_quota;
  } else {
    items.erase(std::string(key));
  }
  std::string text;
  try {
    text = write_json(items);
  } catch (const nlohmann::json::exception&) {
    return Outcome::bad_value;  // not valid UTF-8
  }
  if (text.size() > kMaxFileBytes) return Outcome::over_quota;
  if (loaded.state == State::damaged) {
    const auto aside = set_aside_locked();
    if (!aside) return Outcome::write_failed;
    std::cerr << "kestrum: the page storage " + file_.string() + " could not be read; it is kept as " +
                     aside->string() + " and a new one is started\n"
              << std::flush;
  }
  return replace_file(file_, text) ? Outcome::stored : Outcome::write_failed;
}

}  // namespace kestrum
