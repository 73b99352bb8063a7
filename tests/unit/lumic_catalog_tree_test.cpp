// The catalogue on small glass trees in temp folders: indexing, lookup and its
// cache, resolution order, scan, search and dispersion curves.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>

#include "fixtures/glass/temp_folder.hpp"
#include "lumic/catalog.hpp"
#include "lumic/coating.hpp"
#include "lumic/glass_listing.hpp"

namespace lumic {
namespace lumic_catalog_tree_test {

using kestrum_test::TempFolder;

// A formula-2 file whose B1 marks where it came from.
std::string sellmeier_file(double b1, double c1 = 0.01) {
  // std::to_string writes six decimals, so a marker must survive that: 1.5 becomes 1.500000, but
  // 1e-7 would become zero. The leading 0 is the formula's constant term.
  return "DATA:\n  - type: formula 2\n    coefficients: 0 " + std::to_string(b1) + " " + std::to_string(c1) + "\n";
}

// The file lists B and C in pairs, whereas SellmeierCoeffs takes the three B values first.
constexpr const char* kBk7File =
    "DATA:\n  - type: formula 2\n    coefficients: 0 1.03961212 0.00600069867 0.231792344 0.0200179144 "
    "1.01046945 103.560653\n";

// Meant for formula-2 glasses that were found: std::get throws for a record holding a power
// series.
double b1_of(const MaterialResult<GlassRecord>& r) { return std::get<SellmeierFormula>(r.value().formula.value).b1; }

// A key is the file name without .yml, upper-cased and with blanks removed but hyphens kept. So "N
// BK7.yml" has the key NBK7 and stays apart from N-BK7.
TEST(GlassCatalogIndex, MakerOrderKeysAndExtensions) {
  TempFolder tree;
  // The ohara file is written first, so creation order cannot be what makes schott win.
  tree.write("ohara/N-BK7.yml", sellmeier_file(2.0));
  tree.write("schott/N-BK7.yml", sellmeier_file(1.0));
  tree.write("schott/N BK7.yml", sellmeier_file(3.0));
  tree.write("schott/UPPER.YML", sellmeier_file(1.0));
  tree.write("schott/other.yaml", sellmeier_file(1.0));
  tree.write("schott/sub/DEEP.yml", sellmeier_file(1.0));
  tree.write("elsewhere/FOREIGN.yml", sellmeier_file(1.0));
  tree.write("schott/.yml", sellmeier_file(1.0));
  GlassCatalog catalog = glass_db_load(tree.path());

  const auto bk7 = find_glass(catalog, "N-BK7");
  ASSERT_TRUE(bk7) << bk7.error();
  EXPECT_EQ(b1_of(bk7), 1.0);  // schott beats ohara
  EXPECT_EQ(bk7.value().catalog, "schott");

  for (const char* name : {"N BK7", "nbk7", "NBK7"}) {
    SCOPED_TRACE(name);
    const auto r = find_glass(catalog, name);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(b1_of(r), 3.0);
  }
  // Left out of the index are other spellings of the extension, subfolders, folders that are no
  // known maker and a file with no stem. Names holding a path find nothing either, and the message
  // repeats the name as it was asked.
  for (const char* name : {"UPPER", "OTHER", "DEEP", "FOREIGN", "SUB/DEEP", "../schott/N-BK7", ""}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(find_glass(catalog, name).error(), "Glass '" + std::string(name) + "' not found in catalog");
  }
  // Just N-BK7 and NBK7 remain; the two makers' N-BK7 files share one entry.
  EXPECT_EQ(catalog.index().size(), 2u);
}

TEST(GlassCatalogIndex, NoFolderGivesAnEmptyCatalogue) {
  TempFolder tree;
  GlassCatalog catalog = glass_db_load(tree.path() / "missing");
  EXPECT_TRUE(catalog.index().empty());
  EXPECT_EQ(find_glass(catalog, "N-BK7").error(), "Glass 'N-BK7' not found in catalog");
  EXPECT_TRUE(glass_scan(catalog).empty());
}

TEST(FindGlass, FailureTexts) {
  TempFolder tree;
  tree.write("schott/EMPTY.yml", "");
  // A folder with a glass file's name is indexed all the same and fails when it is looked up.
  std::filesystem::create_directories(tree.path() / "schott" / "DIR.yml");
  // The bytes 0xFF and 0xFE never occur in valid UTF-8.
  tree.write("schott/BINARY.yml", std::string("DATA: \xff\xfe\n"));
  GlassCatalog catalog = glass_db_load(tree.path());
  EXPECT_EQ(find_glass(catalog, "empty").error(), "No DATA section for empty");
  EXPECT_EQ(find_glass(catalog, "DIR").error(),
            "Failed to read " + (tree.path() / "schott" / "DIR.yml").string() + ": not a regular file");
  EXPECT_EQ(find_glass(catalog, "BINARY").error(), "Failed to read " +
                                                       (tree.path() / "schott" / "BINARY.yml").string() +
                                                       ": stream did not contain valid UTF-8");
}

TEST(FindGlass, CacheKeepsTheFirstSpellingAndSurvivesDeletion) {
  TempFolder tree;
  const auto path = tree.write("schott/N-BK7.yml", kBk7File);
  GlassCatalog catalog = glass_db_load(tree.path());
  // The record takes its name from the first request, not from the file, and later spellings of
  // the same key get that cached record.
  EXPECT_EQ(find_glass(catalog, "n-bk7").value().name, "n-bk7");
  std::filesystem::remove(path);
  const auto again = find_glass(catalog, "N-BK7");
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(again.value().name, "n-bk7");
}

TEST(FindGlass, BrokenFileIsReadAgainUntilMended) {
  TempFolder tree;
  tree.write("schott/G.yml", "DATA: [");
  GlassCatalog catalog = glass_db_load(tree.path());
  EXPECT_TRUE(find_glass(catalog, "G").error().starts_with("YAML parse error for G: "));
  // The mended text is longer than the broken one, so the change shows in the size even if both
  // writes fall within one clock tick.
  tree.write("schott/G.yml", kBk7File);
  EXPECT_TRUE(find_glass(catalog, "G"));
}

// A file that failed is not read again while it stands as it stood: same
// file, size and modification time. A change of either reads it anew.
TEST(FindGlass, AFailedFileIsRememberedUntilItChangesOnDisk) {
  TempFolder tree;
  const std::string good = kBk7File;
  std::string broken = "DATA: [";
  // Padding to the good text's length leaves the modification time as the one sign of the later
  // change.
  broken.resize(good.size(), ' ');
  const auto file = tree.write("schott/G.yml", broken);
  struct stat failed_at {};
  GlassCatalog catalog = glass_db_load(tree.path());
  const std::string error = find_glass(catalog, "G").error();
  ASSERT_TRUE(error.starts_with("YAML parse error for G: ")) << error;
  ASSERT_EQ(::stat(file.c_str(), &failed_at), 0);

  // Mended in place with the same size, and its time put back: still the old answer.
  tree.write("schott/G.yml", good);
  // utimensat takes the access time first, then the modification time.
  const timespec same_time[2] = {failed_at.st_atim, failed_at.st_mtim};
  ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), same_time, 0), 0);
  EXPECT_EQ(find_glass(catalog, "G").error(), error);
  // The scan honours the remembered failure as well; otherwise it would list the mended glass.
  EXPECT_TRUE(glass_scan(catalog).empty());

  // A newer modification time: read again, and found.
  timespec later[2] = {failed_at.st_atim, failed_at.st_mtim};
  // A whole second also shows on file systems that keep coarse times.
  later[1].tv_sec += 1;
  ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), later, 0), 0);
  const auto found = find_glass(catalog, "G");
  ASSERT_TRUE(found) << found.error();
  EXPECT_NEAR(b1_of(found), 1.03961212, 1e-15);
}

// The folder is listed once, at load; lookups after that consult the index and never the folder.
TEST(FindGlass, FilesAddedAfterIndexingAreNotSeen) {
  TempFolder tree;
  GlassCatalog catalog = glass_db_load(tree.path());
  tree.write("schott/LATE.yml", kBk7File);
  EXPECT_FALSE(find_glass(catalog, "LATE"));
}

// Resolves names against a registry and a catalogue private to each test, so nothing leaks through
// the process-wide ones. The catalogue is held by pointer because a test must write its files
// before creating it. Being declared after the tree, it is also destroyed before the tree.
class Resolution : public ::testing::Test {
 protected:
  std::optional<SellmeierCoeffs> resolve(const std::string& name) { return resolve_glass(name, customs, *catalog); }

  TempFolder tree;
  CustomGlassRegistry customs;
  std::unique_ptr<GuardedGlassCatalog> catalog;
  const SellmeierCoeffs builtin_bk7{1.03961212, 0.231792344, 1.01046945, 0.00600069867, 0.0200179144, 103.560653};
};

TEST_F(Resolution, AirMirrorAndOrderOfSources) {
  tree.write("schott/N-BK7.yml", sellmeier_file(1.5, 0.02));
  tree.write("schott/AIR.yml", sellmeier_file(0.7));
  tree.write("schott/ AIR.yml", sellmeier_file(0.8));  // key "AIR" as well; listed in any order
  tree.write("hikari/PS.yml", "DATA:\n  - type: formula 3\n    coefficients: 2.27 -0.0101 2 0.0107 -2\n");
  tree.write("schott/BROKEN.yml", "DATA: 5");
  catalog = std::make_unique<GuardedGlassCatalog>(tree.path());

  // These names mean no glass and are answered before any source is asked, even though the tree
  // holds a key AIR.
  for (const char* name : {"AIR", "Air", "MIRROR", "mirror", ""}) {
    SCOPED_TRACE(name);
    EXPECT_FALSE(resolve(name));
  }
  // Just the presence of an answer is checked, since either AIR file may have won the key.
  EXPECT_TRUE(resolve(" air"));  // not air: reaches the catalogue key AIR

  EXPECT_EQ(resolve("n-bk7")->b1, 1.5);  // catalogue beats built-in
  // The catalogue keeps hyphens in its keys, so NBK7 misses N-BK7 there and falls through to the
  // built-in table, which ignores them.
  EXPECT_EQ(resolve("NBK7"), builtin_bk7);  // no key NBK7 in the tree

  customs.add("N-BK7", SellmeierCoeffs{9, 0, 0, 0.1, 1, 1});
  EXPECT_EQ(resolve("n-bk7")->b1, 9);  // custom beats catalogue
  EXPECT_EQ(resolve("N-BK7")->b1, 9);
  EXPECT_EQ(resolve("NBK7"), builtin_bk7);
  // Both spellings upper-case to one key, so this replaces the entry instead of adding another.
  customs.add("n-bk7", SellmeierCoeffs{8, 0, 0, 0.1, 1, 1});
  EXPECT_EQ(resolve("N-BK7")->b1, 8);  // second registration wins

  const auto fit = resolve("PS");
  ASSERT_TRUE(fit);
  EXPECT_NEAR(fit->b1, 1.264271574, 1e-9);
  EXPECT_NEAR(fit->c1, 0.008751445586, 1e-9);
  EXPECT_EQ(fit->b2, 0.0);
  EXPECT_EQ(fit->b3, 0.0);
  EXPECT_EQ(fit->c2, 1.0);
  EXPECT_EQ(fit->c3, 1.0);

  // A file that does not parse gives nothing here because no built-in glass has the name either.
  EXPECT_FALSE(resolve("BROKEN"));
  EXPECT_FALSE(resolve("N-SF11"));
}

TEST_F(Resolution, CustomKeysOnlyUpperCase) {
  // A missing folder gives an empty catalogue, leaving custom and built-in glasses as the sources.
  catalog = std::make_unique<GuardedGlassCatalog>(tree.path() / "none");
  // The C values are squared because the formula subtracts them from the squared wavelength.
  const SellmeierCoeffs caf2{0.5675888, 0.4710914, 3.8484723, 0.050263605 * 0.050263605, 0.1003909 * 0.1003909,
                             34.649040 * 34.649040};
  customs.add("n-caf2", caf2);
  EXPECT_EQ(resolve("N-CAF2"), caf2);
  EXPECT_EQ(resolve("n-caf2"), caf2);
  EXPECT_FALSE(resolve("N CAF2"));
  EXPECT_FALSE(resolve("NCAF2"));
  // Whatever the registry does with these two names, resolving them yields nothing, as the
  // no-glass names are sorted out first.
  customs.add("", caf2);
  customs.add("air", caf2);
  EXPECT_FALSE(resolve(""));
  EXPECT_FALSE(resolve("air"));
  // Upper-casing follows Unicode, where ß becomes SS, so the key can have more letters than the
  // name.
  customs.add("straße", caf2);
  EXPECT_EQ(resolve("STRASSE"), caf2);
}

// The registry never clears, so what it holds is bounded: names by their
// bytes as given (an upper-cased key may be longer), glasses by count; a
// refused registration changes nothing, and a held key may be replaced.
TEST_F(Resolution, CustomGlassesAreBoundedInNameAndCount) {
  catalog = std::make_unique<GuardedGlassCatalog>(tree.path() / "none");
  // The expected messages below spell these limits out, so a changed limit should fail here first.
  ASSERT_EQ(kMaxCustomGlassNameBytes, 256u);
  ASSERT_EQ(kMaxCustomGlasses, 10'000u);
  const SellmeierCoeffs glass{1.2, 0, 0, 0.01, 1, 1};
  const SellmeierCoeffs other{1.4, 0, 0, 0.01, 1, 1};
  struct Case {
    std::string name;
    std::optional<std::string> refusal;
  };
  std::string eszetts;  // 256 bytes; its key SSSS... takes 256 letters too, in ASCII
  // Each ß takes two bytes in UTF-8: 128 * 2 = 256, exactly at the limit.
  for (int i = 0; i < 128; ++i) eszetts += "ß";
  const Case names[] = {
      {std::string(256, 'g'), std::nullopt},
      {eszetts, std::nullopt},
      {std::string(257, 'g'), "custom glass name too long: 257 bytes, the limit is 256 bytes"},
      {std::string(32u << 20, 'g'), "custom glass name too long: 33554432 bytes, the limit is 256 bytes"},
  };
  for (const Case& c : names) {
    SCOPED_TRACE(c.name.size());
    // An empty optional means the glass was accepted; otherwise add returns the reason.
    EXPECT_EQ(customs.add(c.name, glass), c.refusal);
    EXPECT_EQ(resolve(c.name).has_value(), !c.refusal);
  }

  // Starting at 2 adds 9998 glasses to the two held, which makes exactly 10000.
  for (std::size_t i = 2; i < kMaxCustomGlasses; ++i) {  // two are held from the table
    ASSERT_EQ(customs.add("G" + std::to_string(i), glass), std::nullopt) << i;
  }
  EXPECT_EQ(customs.add("one too many", glass), "too many custom glasses: the limit is 10000");
  EXPECT_FALSE(resolve("one too many"));
  // The full registry still takes this one, because g5 upper-cases to a key it already holds.
  EXPECT_EQ(customs.add("g5", other), std::nullopt);  // replaces G5
  EXPECT_EQ(resolve("G5"), other);
}

TEST_F(Resolution, BrokenCatalogueFileFallsBackToBuiltIn) {
  // Formula 1 is not supported, so the catalogue has the key but no usable record; that must not
  // hide the built-in glass.
  tree.write("schott/N-BK7.yml", "DATA:\n  - type: formula 1\n");
  catalog = std::make_unique<GuardedGlassCatalog>(tree.path());
  EXPECT_EQ(resolve("N-BK7"), builtin_bk7);
  for (const char* name : {"BK7", "SF11", "nsk16"}) EXPECT_TRUE(resolve(name)) << name;
}

TEST(GlassScan, SortedRoundedAndCachedOnceNonEmpty) {
  TempFolder tree;
  tree.write("schott/O-GLASS.yml", kBk7File);
  tree.write("schott/n-bk7.yml", kBk7File + std::string("SPECS:\n  nd: 1.51680043\n  Vd: 64.166449\n"));
  tree.write("ohara/M-GLASS.yml", kBk7File + std::string("SPECS:\n  nd: 1.51680051\n  Vd: -64.16665\n"));
  tree.write("ohara/LOW.yml", kBk7File + std::string("SPECS:\n  nd: 0.9\n"));
  tree.write("ohara/ONE.yml", kBk7File + std::string("SPECS:\n  nd: 1\n"));
  tree.write("ohara/NAN.yml", kBk7File + std::string("SPECS:\n  nd: .nan\n"));
  tree.write("ohara/BROKEN.yml", "DATA: [");
  GuardedGlassCatalog guarded(tree.path());
  const auto scan = guarded.with([](GlassCatalog& c) { return glass_scan(c); });

  // nd is rounded to 6 decimals and vd to 4: 1.51680051 becomes 1.516801 and -64.16665 becomes
  // -64.1667. O-GLASS has no SPECS, so its values come from the formula. LOW, NAN and BROKEN drop
  // out. O-GLASS precedes ONE because a hyphen sorts before N.
  const std::vector<GlassSummary> expected{
      {"M-GLASS", "ohara", 1.516801, -64.1667},
      {"n-bk7", "schott", 1.5168, 64.1664},
      {"O-GLASS", "schott", 1.5168, 64.1664},
      {"ONE", "ohara", 1.0, 0.0},  // nd exactly 1 stays; vd from the stored nd
  };
  ASSERT_EQ(scan.size(), expected.size());
  for (std::size_t i = 0; i < scan.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(scan[i].name, expected[i].name);
    EXPECT_EQ(scan[i].catalog, expected[i].catalog);
    EXPECT_EQ(scan[i].nd, expected[i].nd);
    EXPECT_NEAR(scan[i].vd, expected[i].vd, 1e-12);
  }
  tree.write("schott/LATE.yml", kBk7File);
  std::filesystem::remove(tree.path() / "schott" / "O-GLASS.yml");
  // A new file and a deleted one leave the answer unchanged: a scan that found something is kept.
  EXPECT_EQ(guarded.with([](GlassCatalog& c) { return glass_scan(c); }), scan);

  // SPECS nd below 1 is left out of the scan but still found.
  EXPECT_TRUE(guarded.with([](GlassCatalog& c) { return find_glass(c, "LOW"); }));
}

// A pipe named like a glass file would block the scan (and every command
// behind it) until someone wrote to it: it is skipped, and named alone it
// answers the usual read failure.
TEST(GlassScan, PipesAndDevicesAreSkipped) {
  TempFolder tree;
  tree.write("schott/N-BK7.yml", kBk7File);
  tree.write("ohara/S-BSL7.yml", kBk7File);
  ASSERT_EQ(::mkfifo((tree.path() / "schott" / "X.yml").c_str(), 0600), 0);
  // The check has to look through the link at what it points to; /dev/zero would never reach an
  // end of file.
  ASSERT_EQ(::symlink("/dev/zero", (tree.path() / "ohara" / "ZERO.yml").c_str()), 0);
  GuardedGlassCatalog guarded(tree.path());
  const auto scan = guarded.with([](GlassCatalog& c) { return glass_scan(c); });
  ASSERT_EQ(scan.size(), 2u);
  EXPECT_EQ(scan[0].name, "N-BK7");
  EXPECT_EQ(scan[1].name, "S-BSL7");
  const auto pipe = guarded.with([](GlassCatalog& c) { return find_glass(c, "X"); });
  EXPECT_EQ(pipe.error(), "Failed to read " + (tree.path() / "schott" / "X.yml").string() + ": not a regular file");
}

// A glass file is a few kB; one past 16 MiB (here also sparse ones, which hold no blocks)
// is refused before it is read, and the scan keeps the rest. One of exactly
// 16 MiB is read, and then refused by the glass file's own budget. The
// coating tables are read the same way.
TEST(GlassScan, HugeFilesAreSkippedPastTheLimit) {
  constexpr std::size_t kLimit = std::size_t{16} << 20;
  TempFolder tree;
  tree.write("schott/N-BK7.yml", kBk7File);
  // The hash starts a YAML comment, so the padding leaves the text valid and size alone can be the
  // reason for a refusal.
  std::string exact = std::string(kBk7File) + "# ";
  // One byte is left for the closing newline, giving exactly 16777216 bytes; OVER then has one
  // more.
  exact.resize(kLimit - 1, 'x');
  exact += "\n";
  tree.write("ohara/EXACT.yml", exact);
  tree.write("ohara/OVER.yml", exact + "\n");
  const std::filesystem::path sparse = tree.path() / "hoya" / "SPARSE.yml";
  tree.write("hoya/SPARSE.yml", "");
  ASSERT_EQ(::truncate(sparse.c_str(), off_t{64} << 20), 0);
  tree.write("coatings/HUGE.npy", "");
  const std::filesystem::path npy = tree.path() / "coatings" / "HUGE.npy";
  ASSERT_EQ(::truncate(npy.c_str(), off_t{64} << 20), 0);

  GuardedGlassCatalog guarded(tree.path());
  const auto scan = guarded.with([](GlassCatalog& c) { return glass_scan(c); });
  ASSERT_EQ(scan.size(), 1u);
  EXPECT_EQ(scan[0].name, "N-BK7");
  const auto failure = [&](const char* name) {
    return guarded.with([&](GlassCatalog& c) { return find_glass(c, name).error(); });
  };
  // EXACT passes the reader's limit and meets the smaller one of the glass parser, 1048576 bytes,
  // hence the different message.
  EXPECT_EQ(failure("EXACT"), "YAML parse error for EXACT: more than 1048576 bytes, the limit for a glass file");
  EXPECT_EQ(failure("OVER"), "Failed to read " + (tree.path() / "ohara" / "OVER.yml").string() +
                                 ": file too large: 16777217 bytes, the limit is 16777216 bytes");
  EXPECT_EQ(failure("SPARSE"),
            "Failed to read " + sparse.string() + ": file too large: 67108864 bytes, the limit is 16777216 bytes");
  CoatingLibrary coatings(tree.path() / "coatings");
  EXPECT_EQ(coatings.load_material_nk("HUGE").error(),
            "read " + npy.string() + ": file too large: 67108864 bytes, the limit is 16777216 bytes");
}

TEST(GlassScan, EmptyResultIsNotCached) {
  TempFolder tree;
  tree.write("schott/G.yml", "broken: [");
  GuardedGlassCatalog guarded(tree.path());
  // Keeping this empty list would hide the mended file below for as long as the catalogue lives.
  EXPECT_TRUE(guarded.with([](GlassCatalog& c) { return glass_scan(c); }).empty());
  tree.write("schott/G.yml", kBk7File);
  EXPECT_EQ(guarded.with([](GlassCatalog& c) { return glass_scan(c); }).size(), 1u);
}

TEST(GlassScan, NameOrderIsByUpperCasedBytes) {
  EXPECT_TRUE(name_upper_less("m-x", "n-bk7"));
  EXPECT_TRUE(name_upper_less("n-bk7", "O"));
  EXPECT_TRUE(name_upper_less("N", "n-bk7"));  // common prefix: shorter first
  // Names equal but for case are not less than each other, as a sort needs of its comparison.
  EXPECT_FALSE(name_upper_less("n-bk7", "N-BK7"));
  // Bytes have to compare as unsigned: as a signed char 0xC3 is negative and would come before Z.
  EXPECT_TRUE(name_upper_less("Z", "\xc3\xa9"));  // é (0xC3 0xA9 upper: 0xC3 0x89) after ASCII
}

// Puts the names in a fixed order, so the checks do not depend on the order in which a search
// answers.
std::vector<std::string> sorted_names(std::vector<GlassSummary> list) {
  std::vector<std::string> names;
  for (auto& s : list) names.push_back(s.name);
  std::sort(names.begin(), names.end());
  return names;
}

TEST(GlassSearch, MatchesKeysAndAnswersUnrounded) {
  TempFolder tree;
  tree.write("schott/N-BK7.yml", kBk7File);
  tree.write("schott/NBK7.yml", kBk7File + std::string("SPECS:\n  nd: 1.51680043\n"));
  tree.write("ohara/NBK7HT.yml", kBk7File);
  tree.write("ohara/BROKEN.yml", "DATA: [");
  GuardedGlassCatalog guarded(tree.path());
  const auto search = [&](const std::string& q) {
    return guarded.with([&](GlassCatalog& c) { return glass_search_summaries(c, q); });
  };
  // The query is reduced like a key, to NBK7, and matches keys that contain it. N-BK7 keeps its
  // hyphen and is missed.
  EXPECT_EQ(sorted_names(search("n bk 7")), (std::vector<std::string>{"NBK7", "NBK7HT"}));
  // An empty query matches every key, but the unreadable BROKEN is still left out.
  const auto all = search("");
  EXPECT_EQ(sorted_names(all), (std::vector<std::string>{"N-BK7", "NBK7", "NBK7HT"}));
  for (const auto& s : all) {
    if (s.name == "NBK7") {
      // A scan would round this to 1.5168; the search hands out the stored value.
      EXPECT_EQ(s.nd, 1.51680043);
    }
  }
  EXPECT_TRUE(search("nothing").empty());
}

TEST(DispersionCurve, FortyPointsFrom380To750) {
  TempFolder tree;
  tree.write("schott/N-BK7.yml", kBk7File);
  tree.write("hikari/PS.yml", "DATA:\n  - type: formula 3\n    coefficients: 2.27 -0.0101 2 0.0107 -2\n");
  GlassCatalog catalog = glass_db_load(tree.path());
  const DispersionCurve curve = dispersion_curve(find_glass(catalog, "N-BK7").value());
  ASSERT_EQ(curve.size(), 40u);
  EXPECT_EQ(curve[0][0], 380.0);
  // Forty points span 39 steps of 370 / 39 nm, so the second lies at 380 + 9.487.
  EXPECT_EQ(curve[1][0], 389.4871794871795);
  EXPECT_EQ(curve[39][0], 750.0);
  EXPECT_NEAR(curve[0][1], 1.53374487, 1e-8);
  EXPECT_NEAR(curve[1][1], 1.53231044, 1e-8);
  EXPECT_NEAR(curve[39][1], 1.51183643, 1e-8);
  // A power series is drawn by its own formula, not by the fit.
  const DispersionCurve ps = dispersion_curve(find_glass(catalog, "PS").value());
  // The curve gives wavelengths in nm, while the formulas take µm. The one-term fit can be about
  // 1e-4 off between the F and C lines, so the tight tolerance tells the two apart.
  const double wl = ps[20][0] / 1000.0;
  EXPECT_NEAR(ps[20][1], std::sqrt(2.27 - 0.0101 * wl * wl + 0.0107 / (wl * wl)), 1e-14);
}

}  // namespace
}  // namespace lumic
