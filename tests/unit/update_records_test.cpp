// Version texts, the manifest and the cache file.
#include <gtest/gtest.h>
#include <unistd.h>

#include "unit/update_test_support.hpp"
#include "update/update_records.hpp"

namespace kestrum {
namespace update_records_test {

namespace fs = std::filesystem;
using testing::UpdateSandbox;
using testing::read_bytes;
using testing::write_bytes_to;

// The text is split at the dots and the first three pieces count. A piece must be a whole 32-bit
// number, with at most one plus sign before it; otherwise it is 0 and the others stand. So
// "1.2.3-beta" gives 1, 2, 0, and 4294967296, one above the largest value, gives 0. Missing and
// empty pieces are 0 as well.
TEST(UpdateVersion, ParsesDottedPieces) {
  const struct {
    const char* text;
    VersionNumber expected;
  } cases[] = {
      {"1.2", {1, 2, 0}},         {"1.2.3.4", {1, 2, 3}},   {"v1.2.3", {0, 2, 3}},
      {"1.2.3-beta", {1, 2, 0}},  {"+1.2.3", {1, 2, 3}},    {" 1.2.3", {0, 2, 3}},
      {"", {0, 0, 0}},            {"4294967296.1.1", {0, 1, 1}}, {"4294967295.0.7", {4294967295u, 0, 7}},
      {"++1.-2.3", {0, 0, 3}},    {"1..3", {1, 0, 3}},      {"0.10.0", {0, 10, 0}},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_version(c.text), c.expected) << '"' << c.text << '"';
}

// The pieces are compared as numbers: 0.10.0 is newer than 0.9.9 because 10 is above 9, though as
// text it would sort first. Equal versions are not newer, in either spelling.
TEST(UpdateVersion, NewerComparesMajorMinorPatchInOrder) {
  const struct {
    const char* a;
    const char* b;
    bool newer;
  } cases[] = {
      {"0.10.0", "0.9.9", true}, {"0.2.1", "0.2.0", true}, {"0.2", "0.2.0", false},
      {"0.2.0", "0.2.0", false}, {"1.0.0-rc1", "0.2.0", true}, {"0.1.9", "0.2.0", false},
      {"0.9.9", "0.10.0", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_newer(parse_version(c.a), parse_version(c.b)), c.newer) << c.a << " vs " << c.b;
  }
}

TEST(UpdateManifest, ReadsStrictlyAllFourKeys) {
  // Space around the object, any order of keys and unknown keys with nested values are accepted;
  // strictness applies to the four known keys.
  const auto good = parse_manifest(
      R"( {"notes":"n","extra":[1,{"a":2}],"download_url":"https://x/k.bin","release_date":1700000000,"version":"0.3.0"}  )");
  ASSERT_TRUE(good);
  EXPECT_EQ(good->version, "0.3.0");
  EXPECT_EQ(good->release_date, 1700000000.0);
  EXPECT_EQ(good->download_url, "https://x/k.bin");
  EXPECT_EQ(good->notes, "n");
  // A date may have a fraction, and empty texts are valid values: the manifest reader leaves
  // judging the address to others.
  EXPECT_EQ(parse_manifest(R"({"version":"1","release_date":1.5,"download_url":"","notes":""})")->release_date, 1.5);

  // One fault in each text, so a refusal can be traced to its rule. The array holds a valid
  // manifest but is not itself an object, and the last text has a byte that can't occur in UTF-8.
  const char* refused[] = {
      R"({"version":"1","release_date":"1700000000","download_url":"","notes":""})",  // date as text
      R"({"version":"1","version":"2","release_date":1,"download_url":"","notes":""})",  // repeated key
      R"({"version":"1","release_date":1,"download_url":""})",                           // notes missing
      R"({"version":"1","release_date":1,"download_url":"","notes":""} x)",            // text after
      R"({"version":"1","release_date":null,"download_url":"","notes":""})",           // null number
      R"({"version":1,"release_date":1,"download_url":"","notes":""})",                // number as text
      R"([{"version":"1","release_date":1,"download_url":"","notes":""}])",
      "<html>404 Not Found</html>",
      "",
      "{\"version\":\"\xff\",\"release_date\":1,\"download_url\":\"\",\"notes\":\"\"}",
  };
  for (const char* text : refused) EXPECT_FALSE(parse_manifest(text)) << text;
}

// Without a usable HOME the cache goes to the user's private folder (see
// user_home_folder), never to a shared one.
TEST(UpdateCacheFile, LiesUnderHomeOrThePrivateFolder) {
  UpdateSandbox sandbox;
  EXPECT_EQ(update_cache_path(), sandbox.cache_file().string());
  const char* saved_tmpdir = std::getenv("TMPDIR");
  // The value is copied before the setenv below, which may invalidate the pointer getenv returned.
  // Afterwards the pointer serves only to tell whether TMPDIR was set.
  const std::string saved = saved_tmpdir != nullptr ? saved_tmpdir : "";
  ::setenv("TMPDIR", sandbox.home().c_str(), 1);
  // The folder name carries the effective user id, so for user 1000 it is kestrum-1000 inside
  // TMPDIR. Below it the path is the same as under HOME.
  const std::string private_cache = (sandbox.home() / ("kestrum-" + std::to_string(::geteuid())) / ".config" /
                                     "ombrine" / "update_cache.json").string();
  ::setenv("HOME", "\xff", 1);
  // A HOME that is not valid UTF-8 is treated like one that is not set.
  EXPECT_EQ(update_cache_path(), private_cache);
  ::unsetenv("HOME");
  EXPECT_EQ(update_cache_path(), private_cache);
  // The sandbox puts HOME back but not TMPDIR, so the test does that itself. An unset variable is
  // removed again, not left empty, since the two can mean different things.
  if (saved_tmpdir != nullptr) {
    ::setenv("TMPDIR", saved.c_str(), 1);
  } else {
    ::unsetenv("TMPDIR");
  }
}

TEST(UpdateCacheFile, SavesSixLinesInOrderAndReadsThemBack) {
  UpdateSandbox sandbox;
  // The notes hold a newline and quotes, which must be escaped, and angle brackets, which must
  // stay as they are. Both times have fractions, which must survive the way to disk and back.
  const UpdateCache cache{"0.3.0", 1700000000.5, "https://h/k.bin", "line\n\"two\" <b>", 1765000000.123456,
                          "/home/u/Downloads/k.bin"};
  save_update_cache(cache);
  EXPECT_EQ(read_bytes(sandbox.cache_file()),
            "{\n"
            "  \"latest_version\": \"0.3.0\",\n"
            "  \"release_date_unix\": 1700000000.5,\n"
            "  \"download_url\": \"https://h/k.bin\",\n"
            "  \"notes\": \"line\\n\\\"two\\\" <b>\",\n"
            "  \"last_checked\": 1765000000.123456,\n"
            "  \"downloaded_path\": \"/home/u/Downloads/k.bin\"\n"
            "}");
  EXPECT_EQ(load_update_cache(), cache);
  // The sandbox makes only HOME itself, so this folder was created by the save and must be open to
  // its owner alone.
  EXPECT_EQ(fs::status(sandbox.cache_file().parent_path()).permissions() & fs::perms::all, fs::perms::owner_all);

  // Extra keys are read, and gone after the next save.
  write_bytes_to(sandbox.cache_file(),
                 R"({"future":{"x":[1,2]},"latest_version":"","release_date_unix":0,"download_url":"",)"
                 R"("notes":"","last_checked":0,"downloaded_path":"/p"})");
  const auto with_extra = load_update_cache();
  ASSERT_TRUE(with_extra);
  EXPECT_EQ(with_extra->downloaded_path, "/p");
  // The record has no place for unknown keys, so saving it writes just the six known ones.
  save_update_cache(*with_extra);
  EXPECT_EQ(read_bytes(sandbox.cache_file()).find("future"), std::string::npos);
}

// Only the user may read the cache, in its private folder: a new file, and
// one an older version left readable by all, whatever the umask.
TEST(UpdateCacheFile, IsWrittenReadableByTheUserAlone) {
  UpdateSandbox sandbox;
  // With a umask of 0 the system takes no permission bits away, so the narrow mode found below
  // must come from the save itself. The old mask is put back before the remaining checks.
  const mode_t saved_umask = ::umask(0);
  const auto mode = [&] { return fs::status(sandbox.cache_file()).permissions() & fs::perms::all; };
  save_update_cache(UpdateCache{"0.3.0", 1, "", "", 2, ""});
  EXPECT_EQ(mode(), fs::perms::owner_read | fs::perms::owner_write) << "a new cache file";
  // Widens the existing file, to show that a save over it narrows the mode again and doesn't keep
  // what it finds.
  fs::permissions(sandbox.cache_file(), fs::perms(0644));
  save_update_cache(UpdateCache{"0.4.0", 1, "", "", 3, ""});
  EXPECT_EQ(mode(), fs::perms::owner_read | fs::perms::owner_write) << "a cache file left 0644";
  ::umask(saved_umask);
  EXPECT_EQ(load_update_cache()->latest_version, "0.4.0");
  EXPECT_EQ(fs::status(sandbox.cache_file().parent_path()).permissions() & fs::perms::all, fs::perms::owner_all);
  std::size_t entries = 0;
  // The entry itself is not used, only counted; the attribute keeps the compiler from warning
  // about it.
  for ([[maybe_unused]] const auto& entry : fs::directory_iterator(sandbox.cache_file().parent_path())) ++entries;
  EXPECT_EQ(entries, 1u) << "no temporary file is left beside it";
}

TEST(UpdateCacheFile, MalformedFilesReadAsAbsent) {
  UpdateSandbox sandbox;
  // The five other keys, all valid, so that in the cases built from them latest_version or the
  // text around the object is the one thing wrong.
  const std::string keys =
      R"("release_date_unix":0,"download_url":"","notes":"","last_checked":0,"downloaded_path":"")";
  // The bytes C0 AF are an overlong spelling of a slash, which strict UTF-8 does not allow. The
  // empty text stands for a file of zero length.
  const std::string cases[] = {
      "{" + keys + "}",                                                   // latest_version missing
      R"({"latest_version":"1","latest_version":"2",)" + keys + "}",     // repeated key
      R"({"latest_version":"1","release_date_unix":null,"download_url":"","notes":"","last_checked":0,"downloaded_path":""})",
      R"({"latest_version":"1",)" + keys + "} {}",                       // text after the object
      R"({"latest_version":1,)" + keys + "}",                            // number for a text
      "{\"latest_version\":\"\xc0\xaf\"," + keys + "}",                  // not UTF-8
      "",
  };
  for (const std::string& text : cases) {
    write_bytes_to(sandbox.cache_file(), text);
    EXPECT_FALSE(load_update_cache()) << text;
  }
  fs::remove(sandbox.cache_file());
  EXPECT_FALSE(load_update_cache());
}

TEST(UpdateCacheFile, LinksAndOtherUsersFilesAreNeitherReadNorWritten) {
  UpdateSandbox sandbox;
  const UpdateCache cache{"9.9.9", 1, "", "", 2, ""};
  const fs::path elsewhere = sandbox.home() / "elsewhere.json";
  // The target holds a valid record, so loading it would succeed if the link were followed.
  write_bytes_to(elsewhere, cache_file_text(cache));
  fs::create_directories(sandbox.cache_file().parent_path());
  fs::create_symlink(elsewhere, sandbox.cache_file());
  EXPECT_FALSE(load_update_cache());
  save_update_cache(UpdateCache{});
  EXPECT_EQ(read_bytes(elsewhere), cache_file_text(cache)) << "a link is never written through";
  // The save must not replace the link either; it leaves both the link and its target as they
  // were.
  EXPECT_TRUE(fs::is_symlink(sandbox.cache_file()));

  // Leaves the test here for ordinary users. The link checks above have already run, though the
  // test is then reported as skipped.
  if (::geteuid() != 0) GTEST_SKIP() << "changing a file's owner needs root";
  // The link has to go first, or the next write would pass through it into elsewhere.json.
  fs::remove(sandbox.cache_file());
  write_bytes_to(sandbox.cache_file(), cache_file_text(cache));
  // Root could read and write this file whatever its mode, so the refusals below must come from
  // looking at the owner.
  ASSERT_EQ(::chown(sandbox.cache_file().c_str(), 65534, 65534), 0);
  EXPECT_FALSE(load_update_cache());
  save_update_cache(UpdateCache{});
  EXPECT_EQ(read_bytes(sandbox.cache_file()), cache_file_text(cache));
}

}  // namespace
}  // namespace kestrum
