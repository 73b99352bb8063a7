#pragma once
// The page's key-value storage, kept in a file of its own: the page's origin
// changes with the port at every launch, so browser storage would be lost.
// Several programs may share the file (two windows on one HOME): each change
// is a read-merge-write of its one key under a lock on a file beside the
// store, and the store is read again whenever another program has written it,
// so no program's change is written over and every read sees the latest.
// The file is only ever replaced whole, so a read takes no lock: it never
// waits for a change, here or in another program.
#include <sys/types.h>

#include <chrono>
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
  // The longest a change waits for its turn, behind this program's other
  // changes and the lock another program holds, before it is refused.
  static constexpr std::chrono::seconds kChangeWait{5};

  enum class Outcome {
    stored,
    bad_key,
    bad_value,
    over_quota,
    write_failed,
    changed,  // the key no longer holds what the change expected
  };

  // A change made on what the page last read of a key: it is made only while
  // the key still holds `value` (none: while the key is absent).
  struct Expected {
    std::optional<std::string> value;
  };

  // Reads the store. A file that is not a regular file, is larger than
  // kMaxFileBytes, is not the store's JSON or holds more than the quota is
  // not served: the store starts empty, standard error says why, and the
  // file is set aside at the first change, never written over. The
  // temporary files a writer killed before its rename left beside the store
  // are removed first, unless another program is writing the store now.
  explicit PageStorage(std::filesystem::path file);

  // Every item as the JSON text of an object {key: text}: the file is read
  // again only when another program has written it since.
  std::shared_ptr<const std::string> items_text();
  Json items();
  // What `key` holds now, or none.
  std::optional<std::string> item(std::string_view key);

  // Stores `value` under `key`, or removes the key when `value` is none, and
  // replaces the file atomically (mode 0600); on refusal nothing changes.
  // Under the lock, a store another program has changed since is read again
  // first, so its changes are kept; with `expected`, a key that holds
  // something else by then is left as it is (`changed`). A store set aside as
  // damaged is renamed to "<file>.damaged-<UTC time>" (reported on standard
  // error); one that could not be read refuses every change until it can.
  // Refused as write_failed when its turn has not come by `by` (kChangeWait
  // from now unless given: a change queued before it began counts from then).
  Outcome set(std::string_view key, const std::optional<std::string>& value,
              const std::optional<Expected>& expected = std::nullopt,
              std::optional<std::chrono::steady_clock::time_point> by = std::nullopt);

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
  // One version of the store as read or written; never changed once held,
  // so a reader keeps using its own while a change makes the next.
  struct Snapshot {
    State state = State::absent;
    Stamp stamp;  // the file then
    std::optional<unsigned long long> changes;  // the lock file's count then
    Json items = Json::object();
    std::size_t used_bytes = 0;
    std::string text = "{}";
  };
  using SnapshotPtr = std::shared_ptr<const Snapshot>;

  class FileLock;
  SnapshotPtr held() const;
  void hold(SnapshotPtr snapshot);
  // The version held, or the file read again when another program wrote it
  // since (its count of changes, or the file itself, differs).
  SnapshotPtr fresh(const std::optional<unsigned long long>& changes);
  // Reads the file, saying on standard error why it is not served; what
  // `before` holds stays while the file cannot be read at all.
  SnapshotPtr load(const Snapshot& before, const std::optional<unsigned long long>& changes) const;
  Stamp stamp_on_disk() const;
  // Renames the damaged file beside itself; the new name, or none.
  std::optional<std::filesystem::path> set_aside() const;
  // Writes `next` (whose items are set) and holds it once written.
  Outcome write(Snapshot next, FileLock& lock);

  std::filesystem::path file_;
  mutable std::mutex mutex_;  // guards held_ only: never held while waiting or writing
  SnapshotPtr held_;
  std::timed_mutex changing_;  // this program's changes, one at a time
};

// `[A-Za-z0-9_.-]{1,64}`
bool is_storage_key(std::string_view key);

// `<config folder>/kestrum/page-storage.json` (see user_config_folder), or
// why there is no private folder for it.
std::variant<std::filesystem::path, std::string> default_storage_file();

}  // namespace kestrum
