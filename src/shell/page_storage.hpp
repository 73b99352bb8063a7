#pragma once
// The page's key-value storage, kept in a file of its own: the page's origin
// changes with the port at every launch, so browser storage would be lost.
// Several programs may share the file (two windows on one HOME): each change
// is a read-merge-write of its one key under a lock on a file beside the
// store, and the store is read again whenever another program has written it,
// so no program's change is written over and every read sees the latest.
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

  // Every item as the JSON text of an object {key: text}: the file is read
  // again only when another program has written it since.
  std::shared_ptr<const std::string> items_text();
  Json items();
  // Stores `value` under `key`, or removes the key when `value` is none, and
  // replaces the file atomically (mode 0600); on refusal nothing changes.
  // Under the lock, a store another program has changed since is read again
  // first, so its changes are kept. A store set aside as damaged is renamed to
  // "<file>.damaged-<UTC time>" (reported on standard error); one that could
  // not be read refuses every change until it can.
  Outcome set(std::string_view key, const std::optional<std::string>& value);

  const std::filesystem::path& file() const { return file_; }
  // "<file>.lock": what the programs sharing the store lock, and the count
  // of the changes they have written.
  std::filesystem::path lock_file() const;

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

  class FileLock;
  // Reads the file again when it is not the version held: another program
  // wrote it (its count of changes, or the file itself, differs).
  void refresh_locked(const FileLock& lock);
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
  std::optional<unsigned long long> changes_;  // the lock file's count then
};

// `[A-Za-z0-9_.-]{1,64}`
bool is_storage_key(std::string_view key);

// `<config folder>/kestrum/page-storage.json` (see user_config_folder), or
// why there is no private folder for it.
std::variant<std::filesystem::path, std::string> default_storage_file();

}  // namespace kestrum
