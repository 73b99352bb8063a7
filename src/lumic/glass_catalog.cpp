/*
 * Turns a glass name into a parsed record. Directory listings give an index from normalised key to
 * file path; a lookup tries the parsed records, then the index, then the file itself. Success is
 * stored as a record, failure as an error tied to the file's stamp, and both maps share the inner
 * lock. The process-wide instance wraps this in an outer lock and picks its folder on first use,
 * so a folder override has to be stored before that.
 */
#include "lumic/glass_catalog.hpp"

#include <sys/stat.h>

#include "lumic/glass_dir.hpp"
#include "lumic/glass_yaml.hpp"
#include "lumic/regular_file.hpp"
#include "lumic/unicode_upper.hpp"

namespace lumic {
namespace {

std::unordered_map<std::string, CatalogIndexEntry> build_index(const std::filesystem::path& base);

}  // namespace

MaterialResult<std::string> read_glass_text(const std::filesystem::path& path) {
  auto text = read_regular_file(path);
  if (!text) return material_error("Failed to read " + path.string() + ": " + text.error());
  if (!is_valid_utf8(text.value())) {
    return material_error("Failed to read " + path.string() + ": stream did not contain valid UTF-8");
  }
  return std::move(text).value();
}

namespace {

std::unordered_map<std::string, CatalogIndexEntry> build_index(const std::filesystem::path& base) {
  std::unordered_map<std::string, CatalogIndexEntry> index;
  for (std::string_view maker : kGlassMakers) {
    const std::filesystem::path folder = base / maker;
    // The error_code overloads keep a missing or unreadable folder from throwing. A listing that
    // fails midway keeps the entries indexed so far.
    std::error_code ec;
    if (!std::filesystem::is_directory(folder, ec)) continue;
    std::filesystem::directory_iterator it(folder, ec);
    if (ec) continue;
    for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
      if (ec) break;
      const std::filesystem::path& path = it->path();
      const std::string file_name = path.filename().string();
      // The last dot splits the name, so "A.B.yml" has the stem "A.B". The extension test below is
      // case-sensitive and passes over "A.YML".
      const auto dot = file_name.rfind('.');
      // A leading dot starts a hidden name, not an extension (".yml" has no stem).
      if (dot == std::string::npos || dot == 0) continue;
      if (file_name.compare(dot + 1, std::string::npos, "yml") != 0) continue;
      const std::string stem = file_name.substr(0, dot);
      if (!is_valid_utf8(stem)) continue;
      // try_emplace keeps an entry that is already there, so the earlier folder in kGlassMakers
      // wins: "N BK7.yml" under schott hides "nbk7.yml" under ohara, both having the key "NBK7".
      index.try_emplace(glass_key(stem), CatalogIndexEntry{std::string(maker), path});
    }
  }
  return index;
}

}  // namespace

std::string glass_key(std::string_view name) {
  std::string key = unicode_upper(name);
  std::erase(key, ' ');
  return key;
}

GlassCatalog::GlassCatalog(std::filesystem::path base_folder,
                           std::unordered_map<std::string, CatalogIndexEntry> index)
    : base_folder_(std::move(base_folder)), index_(std::move(index)) {}

std::optional<GlassRecord> GlassCatalog::cached(const std::string& key) const {
  std::lock_guard lock(inner_);
  const auto it = parsed_.find(key);
  if (it == parsed_.end()) return std::nullopt;
  // Returns a copy, so the caller's record stays valid after the lock is released.
  return it->second;
}

void GlassCatalog::store(const std::string& key, const GlassRecord& record) {
  GlassRecord copy = record;  // copy before locking: the lock guards only the insertion
  std::lock_guard lock(inner_);
  parsed_.insert_or_assign(key, std::move(copy));
}

std::optional<std::string> GlassCatalog::failure(const std::string& key, const FileStamp& stamp) const {
  std::lock_guard lock(inner_);
  const auto it = failed_.find(key);
  // An entry with another stamp is left in place; if the changed file fails too, remember_failure
  // overwrites it.
  if (it == failed_.end() || !(it->second.stamp == stamp)) return std::nullopt;
  return it->second.error;
}

void GlassCatalog::remember_failure(const std::string& key, const FileStamp& stamp, const std::string& error) {
  std::lock_guard lock(inner_);
  failed_.insert_or_assign(key, Failure{stamp, error});
}

GlassCatalog glass_db_load(const std::filesystem::path& base_folder) {
  // The catalogue holds a mutex and can be neither copied nor moved. Returning the temporary
  // directly constructs it in the caller's storage; a named local returned here would not compile.
  return GlassCatalog(base_folder, build_index(base_folder));
}

GlassCatalog glass_db_load() { return glass_db_load(std::filesystem::path(glass_dir())); }

namespace {

// Taken before the file is read: a change made while it is read gives
// another stamp, so the file is read again.
std::optional<GlassCatalog::FileStamp> stamp_of(const std::filesystem::path& path) {
  struct stat info {};
  // Without a stamp the failure cache is skipped both ways, so such a file is tried again on each
  // call.
  if (::stat(path.c_str(), &info) != 0) return std::nullopt;
  // Whole seconds and the rest in one integer: 2 s and 5 ns give 2'000'000'005.
  const auto ns = [](const timespec& t) { return std::int64_t{t.tv_sec} * 1'000'000'000 + t.tv_nsec; };
  return GlassCatalog::FileStamp{static_cast<std::uint64_t>(info.st_dev), static_cast<std::uint64_t>(info.st_ino),
                                 static_cast<std::uint64_t>(info.st_size), ns(info.st_mtim)};
}

}  // namespace

MaterialResult<GlassRecord> load_glass_file(GlassCatalog& catalog, const std::string& key,
                                            const CatalogIndexEntry& entry, const std::string& name) {
  const auto stamp = stamp_of(entry.path);
  if (stamp) {
    if (auto error = catalog.failure(key, *stamp)) return material_error(std::move(*error));
  }
  auto text = read_glass_text(entry.path);
  MaterialResult<GlassRecord> record =
      text ? parse_yaml_glass(text.value(), name, entry.catalog) : material_error(text.error());
  if (!record && stamp) catalog.remember_failure(key, *stamp, record.error());
  return record;
}

// The inner lock is taken once for the lookup and once for the store, not while the file is read
// and parsed.
MaterialResult<GlassRecord> find_glass(GlassCatalog& catalog, const std::string& name) {
  const std::string key = glass_key(name);
  if (auto hit = catalog.cached(key)) return std::move(*hit);
  const auto entry = catalog.index().find(key);
  if (entry == catalog.index().end()) return material_error("Glass '" + name + "' not found in catalog");
  auto record = load_glass_file(catalog, key, entry->second, name);
  if (record) catalog.store(key, record.value());
  return record;
}

GuardedGlassCatalog& glass_catalog() {
  static GuardedGlassCatalog catalog{std::filesystem::path(glass_dir())};
  return catalog;
}

}  // namespace lumic
