#pragma once
// The page's key-value storage, kept in a file of its own: the page's origin
// changes with the port at every launch, so browser storage would be lost.
// The store is read once, when the server starts, and held in memory; every
// change is written through to the file before it is answered.
#include <sys/types.h>

#include <cstddef>
#include <filesystem>
#include <memory>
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
  // The largest store file, written or read (room for escaped values).
  static constexpr std::size_t kMaxFileBytes = 64u << 20;

  enum class Outcome { stored, bad_key, bad_value, over_quota, write_failed };

  // Reads the store. A file that is not a regular file, is larger than
  // kMaxFileBytes, is not the store's JSON or holds more than the quota is
  // not served: the store starts empty, standard error says why, and the
  // file is set aside at the first change, never written over.
  explicit PageStorage(std::filesystem::path file);

  // Every item as the JSON text of an object {key: text}, without reading
  // the file.
  std::shared_ptr<const std::string> items_text() const;
  Json items() const;
  // Stores `value` under `key`, or removes the key when `value` is none, and
  // replaces the file atomically (mode 0600); on refusal nothing changes. A
  // store another program has changed on disk since is read again first, so
  // its changes are kept. A store set aside as damaged is renamed to
  // "<file>.damaged-<UTC time>" (reported on standard error); one that could
  // not be read refuses every change until it can.
  Outcome set(std::string_view key, const std::optional<std::string>& value);

  const std::filesystem::path& file() const { return file_; }

 private:
  enum class State { absent, readable, damaged, unreadable };
  // What identifies one version of the file on disk.
  struct Stamp {
    bool exists = false;
    dev_t device = 0;
    ino_t inode = 0;
    off_t size = 0;
    long long modified_ns = 0;
    bool operator==(const Stamp&) const = default;
  };

  // Reads the file into memory, saying on standard error why it is not served.
  void load_locked();
  Stamp stamp_on_disk() const;
  // Renames the damaged file beside itself; the new name, or none.
  std::optional<std::filesystem::path> set_aside_locked() const;
  // Writes the items and, once written, makes their text the one served.
  Outcome write_locked();

  std::filesystem::path file_;
  mutable std::mutex mutex_;
  Json items_ = Json::object();
  std::size_t used_bytes_ = 0;
  std::shared_ptr<const std::string> text_;
  State state_ = State::absent;
  Stamp stamp_;  // the file as last read or written
};

// `[A-Za-z0-9_.-]{1,64}`
bool is_storage_key(std::string_view key);

// `<config folder>/kestrum/page-storage.json` (see user_config_folder), or
// why there is no private folder for it.
std::variant<std::filesystem::path, std::string> default_storage_file();

}  // namespace kestrum
