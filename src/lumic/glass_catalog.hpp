#pragma once
// The glass catalogue: a folder of maker folders holding one YAML file per
// glass, indexed once and read lazily with a cache of parsed glasses.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "lumic/dispersion.hpp"
#include "lumic/material_result.hpp"

namespace lumic {

// The maker folders, in the order that decides which file wins a key.
inline constexpr std::string_view kGlassMakers[] = {"schott", "ohara", "cdgm", "hikari", "hoya", "sumita"};

struct CatalogIndexEntry {
  std::string catalog;  // maker folder
  std::filesystem::path path;
};

// One glass in a list answer.
struct GlassSummary {
  std::string name;
  std::string catalog;
  double nd = 0.0;
  double vd = 0.0;

  friend bool operator==(const GlassSummary&, const GlassSummary&) = default;
};

// A catalogue key: upper-cased (full Unicode), blanks (U+0020) deleted.
std::string glass_key(std::string_view name);

// The catalogue built on one folder. Not locked by itself: users hold the
// owning GuardedGlassCatalog's lock for a whole operation.
class GlassCatalog {
 public:
  GlassCatalog(std::filesystem::path base_folder,
               std::unordered_map<std::string, CatalogIndexEntry> index);
  GlassCatalog(const GlassCatalog&) = delete;
  GlassCatalog& operator=(const GlassCatalog&) = delete;

  const std::filesystem::path& base_folder() const { return base_folder_; }
  const std::unordered_map<std::string, CatalogIndexEntry>& index() const { return index_; }

  // Filled by the first scan that finds a glass; never refreshed.
  std::vector<GlassSummary>& scan_cache() { return scan_cache_; }

  // The parsed-glass cache, guarded by its own (inner) lock.
  std::optional<GlassRecord> cached(const std::string& key) const;
  void store(const std::string& key, const GlassRecord& record);

  // A file as it stands on disk: a file that failed is not read again until
  // it is replaced, or its size or modification time changes.
  struct FileStamp {
    std::uint64_t device = 0, inode = 0, size = 0;
    std::int64_t modified_ns = 0;
    friend bool operator==(const FileStamp&, const FileStamp&) = default;
  };
  // The error of the key's file when it failed as it stands now (same stamp).
  std::optional<std::string> failure(const std::string& key, const FileStamp& stamp) const;
  void remember_failure(const std::string& key, const FileStamp& stamp, const std::string& error);

 private:
  struct Failure {
    FileStamp stamp;
    std::string error;
  };

  std::filesystem::path base_folder_;
  std::vector<GlassSummary> scan_cache_;
  std::unordered_map<std::string, CatalogIndexEntry> index_;
  mutable std::mutex inner_;
  std::unordered_map<std::string, GlassRecord> parsed_;
  std::unordered_map<std::string, Failure> failed_;
};

// Indexes the maker folders of `base_folder` (listings only, no file read).
// Missing or unreadable folders give an empty or partial index, silently.
GlassCatalog glass_db_load(const std::filesystem::path& base_folder);

// The same on the configured glass folder (the override cell, else the
// compiled-in default).
GlassCatalog glass_db_load();

// A glass file's whole text; fails with "Failed to read <path>: <OS text>",
// also when the bytes are not UTF-8.
MaterialResult<std::string> read_glass_text(const std::filesystem::path& path);

// Reads and parses the file of an index entry; `name` appears in messages and
// in the record. A file that failed is remembered with its stamp, and its
// error answered without reading it again until it changes on disk.
MaterialResult<GlassRecord> load_glass_file(GlassCatalog& catalog, const std::string& key,
                                            const CatalogIndexEntry& entry, const std::string& name);

// Looks one glass up by name: cache, then index, then file.
MaterialResult<GlassRecord> find_glass(GlassCatalog& catalog, const std::string& name);

// A catalogue with its outer lock, held by every user for a whole operation.
class GuardedGlassCatalog {
 public:
  explicit GuardedGlassCatalog(const std::filesystem::path& base_folder) : catalog_(glass_db_load(base_folder)) {}

  template <class F>
  decltype(auto) with(F&& fn) {
    std::lock_guard lock(outer_);
    return fn(catalog_);
  }

 private:
  std::mutex outer_;
  GlassCatalog catalog_;
};

// The process-wide catalogue, built on first access (one builder, others wait).
GuardedGlassCatalog& glass_catalog();

}  // namespace lumic
