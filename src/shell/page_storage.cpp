#include "shell/page_storage.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <random>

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

fs::path default_storage_file() {
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  fs::path base;
  if (xdg != nullptr && xdg[0] == '/') {
    base = xdg;
  } else {
    const char* home = std::getenv("HOME");
    base = fs::path(home != nullptr && home[0] != '\0' ? home : "/tmp") / ".config";
  }
  return base / "kestrum" / "page-storage.json";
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

}  // namespace

Json PageStorage::load_locked() const {
  std::ifstream in(file_, std::ios::binary);
  if (!in) return Json::object();
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // A file nested too deep is as damaged as one that is not JSON.
  Json parsed = nesting_exceeds(text) ? Json() : Json::parse(text, nullptr, false);
  if (!parsed.is_object()) return Json::object();  // a damaged file reads as empty
  Json items = Json::object();
  for (auto& [key, value] : parsed.items()) {
    if (is_storage_key(key) && value.is_string()) items[key] = std::move(value);
  }
  return items;
}

Json PageStorage::items() const {
  std::lock_guard lock(mutex_);
  return load_locked();
}

PageStorage::Outcome PageStorage::set(std::string_view key, const std::optional<std::string>& value) {
  if (!is_storage_key(key)) return Outcome::bad_key;
  std::lock_guard lock(mutex_);
  Json items = load_locked();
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
  return replace_file(file_, text) ? Outcome::stored : Outcome::write_failed;
}

}  // namespace kestrum
