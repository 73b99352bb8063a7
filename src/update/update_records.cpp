/*
 * Reads and writes the update cache and reads the manifest, refusing text that lacks a needed
 * field or repeats a key. Loading goes from the cache path through a check of the opened file to
 * the parser; saving goes the other way, through folder and owner checks to a replacement of the
 * file. Both parsers share one strict JSON reader and hand out a full record or nothing. No state
 * is kept between calls, so the file is the only memory. Version texts become three numbers,
 * compared from the first to the last.
 */
#include "update/update_records.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <set>
#include <vector>

#include "files/private_file.hpp"
#include "files/user_folders.hpp"
#include "lumic/unicode_upper.hpp"

namespace kestrum {
namespace {

using nlohmann::json;

constexpr std::size_t kMaxCacheFileBytes = std::size_t{8} << 20;

std::uint32_t version_piece(std::string_view piece) {
  if (!piece.empty() && piece.front() == '+') piece.remove_prefix(1);
  if (piece.empty()) return 0;
  for (const char c : piece) {
    if (c < '0' || c > '9') return 0;
  }
  std::uint32_t value = 0;
  const auto [end, error] = std::from_chars(piece.data(), piece.data() + piece.size(), value);
  // A number too big for 32 bits fails here: "4294967295" is kept, "4294967296" counts as 0.
  if (error != std::errc() || end != piece.data() + piece.size()) return 0;
  return value;
}

// One JSON object read strictly: valid UTF-8, nothing but white space after
// it, and no key given twice at any level (the parser itself would keep the
// last of them silently).
std::optional<json> parse_strict_object(std::string_view text) {
  if (!lumic::is_valid_utf8(text)) return std::nullopt;
  // One set of keys for each object still open, innermost last. A key is compared only with its
  // own object's keys, so {"a":{"a":1}} passes and {"a":1,"a":2} does not.
  std::vector<std::set<std::string>> open_objects;
  bool repeated = false;
  auto watch = [&](int, json::parse_event_t event, json& parsed) {
    switch (event) {
      case json::parse_event_t::object_start:
        open_objects.emplace_back();
        break;
      case json::parse_event_t::object_end:
        if (!open_objects.empty()) open_objects.pop_back();
        break;
      case json::parse_event_t::key:
        if (!open_objects.empty() && parsed.is_string() &&
            !open_objects.back().insert(parsed.get<std::string>()).second) {
          repeated = true;
        }
        break;
      default:
        break;
    }
    // True keeps the parsed value. A repeated key is only noted here, and the whole text is
    // refused once parsing has ended.
    return true;
  };
  // Without exceptions a syntax error, or text left over after the object, comes back as a
  // discarded value, tested below.
  json value = json::parse(text.begin(), text.end(), watch, /*allow_exceptions=*/false);
  if (repeated || value.is_discarded() || !value.is_object()) return std::nullopt;
  return value;
}

// Leaves `out` as it was when the key is missing or holds another kind of value.
bool take_text(const json& object, const char* key, std::string& out) {
  const auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return false;
  out = it->get<std::string>();
  return true;
}

// Whole numbers and fractions both count, so 1700000000 and 1700000000.5 are read alike; a number
// in quotes is refused.
bool take_number(const json& object, const char* key, double& out) {
  const auto it = object.find(key);
  if (it == object.end() || !it->is_number()) return false;
  out = it->get<double>();
  return true;
}

// The whole file, when it is a regular file the user owns (a link is not
// followed: under the shared "/tmp" fallback it could point anywhere).
std::optional<std::string> read_own_file(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return std::nullopt;
  std::optional<std::string> text;
  struct stat info {};
  // The checks ask the open descriptor, not the path, so the file that is checked is the very one
  // that is read, even if the name is changed meanwhile.
  if (::fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && info.st_uid == ::geteuid()) {
    text = read_descriptor(fd, kMaxCacheFileBytes);
  }
  ::close(fd);
  return text;
}

std::optional<std::string> cache_folder() {
  auto home = user_home_folder();
  if (!std::holds_alternative<std::filesystem::path>(home)) return std::nullopt;
  return (std::get<std::filesystem::path>(home) / ".config" / "ombrine").string();
}

}  // namespace

std::optional<std::string> read_descriptor(int fd, std::size_t limit) {
  std::string content;
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    // A signal can interrupt the read before any byte arrives; that is no error, so it is tried
    // again.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) return content;
    content.append(buffer, static_cast<std::size_t>(n));
    // Tested after each piece, so the text held can pass the limit by at most one buffer before it
    // is refused. A file of exactly `limit` bytes is accepted.
    if (content.size() > limit) return std::nullopt;
  }
}

VersionNumber parse_version(std::string_view text) {
  VersionNumber number{0, 0, 0};
  for (std::size_t i = 0; i < number.size(); ++i) {
    const std::size_t dot = text.find('.');
    number[i] = version_piece(text.substr(0, dot));
    if (dot == std::string_view::npos) break;
    text.remove_prefix(dot + 1);
  }
  return number;
}

// Parts are compared as numbers, so 1.10.0 is newer than 1.9.9; equal versions are not newer.
bool is_newer(const VersionNumber& a, const VersionNumber& b) {
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (a[i] != b[i]) return a[i] > b[i];
  }
  return false;
}

std::optional<std::string> update_cache_path() {
  const auto folder = cache_folder();
  if (!folder) return std::nullopt;
  return (std::filesystem::path(*folder) / "update_cache.json").string();
}

// Grows the path part by part, since mkdir makes only one level at a time. Only the last folder's
// kind and owner decide the answer, not those of its parents.
bool ensure_private_folder(const std::string& path) {
  const std::filesystem::path target(path);
  std::filesystem::path prefix;
  for (const auto& part : target) {
    prefix /= part;
    if (part == "/" || part.empty()) continue;
    ::mkdir(prefix.c_str(), 0700);  // an existing folder is fine; the check below decides
  }
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode) && info.st_uid == ::geteuid();
}

std::optional<UpdateCache> parse_update_cache(std::string_view text) {
  const std::optional<json> object = parse_strict_object(text);
  if (!object) return std::nullopt;
  UpdateCache cache;
  // The first field that fails ends the chain, and the partly filled record is dropped. Keys
  // beyond these six are ignored.
  if (!take_text(*object, "latest_version", cache.latest_version) ||
      !take_number(*object, "release_date_unix", cache.release_date_unix) ||
      !take_text(*object, "download_url", cache.download_url) ||
      !take_text(*object, "notes", cache.notes) ||
      !take_number(*object, "last_checked", cache.last_checked) ||
      !take_text(*object, "downloaded_path", cache.downloaded_path)) {
    return std::nullopt;
  }
  return cache;
}

std::optional<Manifest> parse_manifest(std::string_view text) {
  const std::optional<json> object = parse_strict_object(text);
  if (!object) return std::nullopt;
  Manifest manifest;
  if (!take_text(*object, "version", manifest.version) ||
      !take_number(*object, "release_date", manifest.release_date) ||
      !take_text(*object, "download_url", manifest.download_url) ||
      !take_text(*object, "notes", manifest.notes)) {
    return std::nullopt;
  }
  return manifest;
}

std::optional<UpdateCache> load_update_cache() {
  const auto path = update_cache_path();
  if (!path) return std::nullopt;
  const std::optional<std::string> text = read_own_file(*path);
  if (!text) return std::nullopt;
  return parse_update_cache(*text);
}

std::string cache_file_text(const UpdateCache& cache) {
  // The ordered kind keeps the keys as inserted; the plain json type would sort them by name.
  nlohmann::ordered_json object = nlohmann::ordered_json::object();
  object["latest_version"] = cache.latest_version;
  object["release_date_unix"] = cache.release_date_unix;
  object["download_url"] = cache.download_url;
  object["notes"] = cache.notes;
  object["last_checked"] = cache.last_checked;
  object["downloaded_path"] = cache.downloaded_path;
  // Text that is not ASCII is written as it is. Invalid UTF-8 is replaced by U+FFFD, where the
  // default handler would throw.
  return object.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

void save_update_cache(const UpdateCache& cache) {
  const auto private_folder = cache_folder();
  if (!private_folder) return;
  const std::string& folder = *private_folder;
  const std::string config = std::filesystem::path(folder).parent_path().string();
  if (!ensure_private_folder(config) || !ensure_private_folder(folder)) return;
  const std::string path = *update_cache_path();
  struct stat existing {};
  // lstat looks at a link itself, not at its target. When nothing lies at the path it fails, and
  // the file is then written for the first time.
  if (::lstat(path.c_str(), &existing) == 0 &&
      (!S_ISREG(existing.st_mode) || existing.st_uid != ::geteuid())) {
    return;  // never write through a link or over another user's file
  }
  // Private like its folder: it names what the user downloaded and where.
  (void)replace_private_file(path, cache_file_text(cache));
}

}  // namespace kestrum
