#pragma once
// The page's key-value storage, kept in a file of its own: the page's origin
// changes with the port at every launch, so browser storage would be lost.
#include <cstddef>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "router/json.hpp"

namespace kestrum {

class PageStorage {
 public:
  static constexpr std::size_t kQuotaBytes = 16u << 20;  // keys and values together
  // The largest store file, written or read (room for escaped values). A
  // larger file, like one that is not a regular file or not the store's
  // JSON, reads as empty and is set aside, never written over.
  static constexpr std::size_t kMaxFileBytes = 64u << 20;

  enum class Outcome { stored, bad_key, bad_value, over_quota, write_failed };

  explicit PageStorage(std::filesystem::path file);

  // Every item as a JSON object {key: text}; {} when the file is absent,
  // damaged or cannot be read.
  Json items() const;
  // Stores `value` under `key`, or removes the key when `value` is none. The
  // file is replaced atomically (mode 0600); on refusal it is left untouched.
  // A damaged file is first renamed to "<file>.damaged-<UTC time>" (reported
  // on standard error); a file that could not be read refuses the change.
  Outcome set(std::string_view key, const std::optional<std::string>& value);

  const std::filesystem::path& file() const { return file_; }

 private:
  enum class State { absent, readable, damaged, unreadable };
  struct Loaded {
    Json items;
    State state;
  };
  Loaded load_locked() const;
  // Renames the damaged file beside itself; the new name, or none.
  std::optional<std::filesystem::path> set_aside_locked() const;

  std::filesystem::path file_;
  mutable std::mutex mutex_;
};

// `[A-Za-z0-9_.-]{1,64}`
bool is_storage_key(std::string_view key);

// `<config folder>/kestrum/page-storage.json` (see user_config_folder), or
// why there is no private folder for it.
std::variant<std::filesystem::path, std::string> default_storage_file();

}  // namespace kestrum
