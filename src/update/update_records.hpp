#pragma once
// The update checker's records: the maker's manifest, the per-user cache file
// and the answer of a check; how version texts are read and compared; where
// the cache file lies and how it is read and written.
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "kestrum/version.hpp"

namespace kestrum {

// The installed version; the same text the page shows and design files carry.
inline constexpr std::string_view kAppVersion = kVersion;

// The manifest as the update server sends it.
struct Manifest {
  std::string version;
  double release_date = 0;  // seconds since 1970-01-01 00:00 UTC
  std::string download_url;
  std::string notes;
};

// The cache file's record; a default-built one is the empty cache.
struct UpdateCache {
  std::string latest_version;
  double release_date_unix = 0;
  std::string download_url;
  std::string notes;
  double last_checked = 0;
  std::string downloaded_path;  // empty: no installer downloaded

  bool operator==(const UpdateCache&) const = default;
};

// The answer of `update_check`.
struct UpdateInfo {
  bool has_update = false;
  std::string latest_version = std::string(kAppVersion);
  double release_date_unix = 0;
  std::string download_url;
  bool is_forced = false;
  double days_remaining = 99;
  std::string notes;
  bool pre_downloaded = false;
  // Why the manifest could not be fetched just now; empty when the answer
  // rests on a fetch within the hour. The answer then comes from the cache.
  std::string check_error;
  double last_checked = 0;  // the last successful fetch; 0: none
};

// Major, minor, patch.
using VersionNumber = std::array<std::uint32_t, 3>;

// Reads up to three dot-separated pieces; a piece that is not an optional "+"
// followed by decimal digits fitting 32 bits counts as 0.
VersionNumber parse_version(std::string_view text);

// True when `a` is newer than `b` (first differing part decides).
bool is_newer(const VersionNumber& a, const VersionNumber& b);

// <home>/.config/ombrine/update_cache.json (see user_home_folder); none when
// the user has no private folder.
std::optional<std::string> update_cache_path();

// The cache file's record; nothing when it is missing, unreadable, not owned
// by the user, or not exactly one object with all six keys once each.
std::optional<UpdateCache> load_update_cache();

// Writes the record (two-space indentation, no final line break), replacing
// the file whole with one that only the user may read (0600). Failures are
// silent: the old file (or none) stays.
void save_update_cache(const UpdateCache& cache);

// The record written as the cache file's text.
std::string cache_file_text(const UpdateCache& cache);

// Reads a cache file's text; nothing unless it holds a valid record.
std::optional<UpdateCache> parse_update_cache(std::string_view text);

// Reads a manifest; nothing unless the text is valid UTF-8 holding exactly
// one object with the four keys (once each, of their kinds) and nothing but
// white space after it.
std::optional<Manifest> parse_manifest(std::string_view text);

// The rest of an open file, at most `limit` bytes; nothing on a read error
// or when there is more. The descriptor stays open.
std::optional<std::string> read_descriptor(int fd, std::size_t limit);

// Creates `path` and its missing parents with mode 0700 and answers whether
// it is now a folder (or a link to one) owned by the user. A folder another
// user owns is refused.
bool ensure_private_folder(const std::string& path);

}  // namespace kestrum
