// The coating-table reader: the .npy layout, its header checks and the exact
// failure texts; the material library's listing, cache and name checks.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <thread>

#include "fixtures/coatings/npy_writer.hpp"
#include "fixtures/glass/temp_folder.hpp"
#include "lumic/coating.hpp"

namespace lumic {
namespace lumic_coating_npy_test {

using namespace kestrum_test;

// Each element is computed from its index instead of by repeated addition, so rounding errors
// don't build up and a test can recompute one element with the same float expression.
std::vector<float> ramp(std::size_t count, float start, float step) {
  std::vector<float> v(count);
  for (std::size_t i = 0; i < count; ++i) v[i] = start + step * static_cast<float>(i);
  return v;
}

// Builds three rows of 450 floats, one row after another: wavelengths, then n, then k. That is
// 1350 values of 4 bytes, and the 5400 bytes are the figure the "file too short" cases below count
// on.
std::string data_450() {
  std::vector<float> all = ramp(450, 0.25f, 0.001f);
  const auto n = ramp(450, 1.5f, 0.0005f), k = ramp(450, 0.0f, 0.0001f);
  all.insert(all.end(), n.begin(), n.end());
  all.insert(all.end(), k.begin(), k.end());
  return float32_bytes(all);
}

// A table that loads by mistake gives the marker "<loaded>", which shows up as a plain text
// mismatch instead of asking a successful result for its error.
std::string parse_error(const std::string& bytes) {
  const auto r = parse_npy_material(bytes, "M");
  return r ? std::string("<loaded>") : r.error();
}

TEST(NpyReader, LoadsEveryHeaderLayoutAlike) {
  const std::string data = data_450();
  const std::string header = npy_header_text("(3, 450)");
  const auto v1 = parse_npy_material(npy_prefix(header, 1) + data, "M");
  ASSERT_TRUE(v1) << v1.error();
  EXPECT_EQ(v1.value().wl.size(), 450u);
  EXPECT_EQ(v1.value().n.size(), 450u);
  EXPECT_EQ(v1.value().k.size(), 450u);
  // The file holds float32 and the reader widens to double, so expected values are rounded to
  // float first. A double literal such as 1.7245 would not compare equal.
  EXPECT_EQ(v1.value().wl[0], static_cast<double>(0.25f));
  EXPECT_EQ(v1.value().n[449], static_cast<double>(1.5f + 0.0005f * 449.0f));
  EXPECT_EQ(v1.value().name, "M");
  // Versions 2 and 3 store the header length in four bytes where version 1 uses two, so the header
  // and data start two bytes later.
  for (int version : {2, 3}) {
    const auto other = parse_npy_material(npy_prefix(header, version) + data, "M");
    ASSERT_TRUE(other) << other.error();
    EXPECT_EQ(other.value(), v1.value());
  }
  const auto spaced = parse_npy_material(npy_prefix(npy_header_text("( 3 , 450 )")) + data, "M");
  ASSERT_TRUE(spaced);
  EXPECT_EQ(spaced.value(), v1.value());
  // The data length is a minimum: bytes after the 5400 that the shape calls for are ignored.
  const auto extra = parse_npy_material(npy_prefix(header) + data + "trailing", "M");
  ASSERT_TRUE(extra);
  EXPECT_EQ(extra.value(), v1.value());
}

TEST(NpyReader, FortranOrderIsHonoured) {
  // Column-major storage of the same table: (wl, n, k) triples one after another.
  const std::vector<float> wl{0.4f, 0.5f, 0.6f}, n{1.4f, 1.5f, 1.6f}, k{0.01f, 0.02f, 0.03f};
  std::vector<float> interleaved;
  // Gives 0.4, 1.4, 0.01, 0.5, 1.5, 0.02 and so on. Read as rows, this would mix the three
  // quantities, so the comparison below fails if the order flag is ignored.
  for (int i = 0; i < 3; ++i) interleaved.insert(interleaved.end(), {wl[i], n[i], k[i]});
  const auto column_major =
      parse_npy_material(npy_prefix(npy_header_text("(3, 3)", "'<f4'", true)) + float32_bytes(interleaved), "M");
  const auto row_major = parse_npy_material(npy_table(wl, n, k), "M");
  ASSERT_TRUE(column_major && row_major);
  EXPECT_EQ(column_major.value(), row_major.value());
}

// Three rows of zero columns need 0 data bytes, so a file that ends right after its header is
// complete.
TEST(NpyReader, EmptyShapeGivesEmptyLists) {
  const auto r = parse_npy_material(npy_prefix(npy_header_text("(3, 0)")), "M");
  ASSERT_TRUE(r);
  EXPECT_TRUE(r.value().wl.empty() && r.value().n.empty() && r.value().k.empty());
}

TEST(NpyReader, FailureTexts) {
  const std::string data = data_450();
  // The 5400 data bytes stay the same whatever shape or dtype is declared, so a case differs from
  // a good file only in its header. The dtype is passed with its own quotes.
  const auto with = [&](const std::string& shape, const std::string& descr = "'<f4'") {
    return npy_prefix(npy_header_text(shape, descr)) + data;
  };
  std::string bad_byte = npy_prefix(npy_header_text("(3, 450)")) + data;
  // A version 1 header text starts after 10 bytes: 6 of magic, 2 of version and 2 of length. Error
  // indexes count from that start, hence index 5 in the message.
  bad_byte[10 + 5] = '\xff';
  // E2 82 opens a three-byte sequence. Ending the header there reads as incomplete, while a
  // following "A" makes the same two bytes invalid.
  std::string truncated_utf8 = npy_prefix("{'shape': (3, 0), 'descr': '<f4' \xe2\x82");
  const std::string h8 = npy_header_text("(3, 450)", "'<f8'");
  const std::string hbig = npy_header_text("(3, 450)", "'>f4'");
  // Only the last byte is dropped; the length field still states the full header, so it points one
  // byte past the end.
  std::string short_header = npy_prefix(npy_header_text("(3, 450)"));
  short_header.resize(short_header.size() - 1);

  struct Case {
    std::string label, bytes, expected;
  };
  // Both numbers are parsed before the row count is checked: "(450,)" fails on the empty text
  // after its comma, not on 450 rows. The byte need is rows × columns × 4 and must not wrap: 3 ×
  // 18446744073709551615 × 4 gives the 21-digit figure. Nine bytes are too few for any prefix,
  // even with the right magic, while 10 or 11 bytes cut the four-byte length of versions 2 and 3.
  const Case cases[] = {
      {"(3,)", with("(3,)"), "cannot parse integer from empty string"},
      {"(450,)", with("(450,)"), "cannot parse integer from empty string"},
      {"(450)", with("(450)"), "unexpected shape: '450'"},
      {"(2, 450)", with("(2, 450)"), "expected 3 rows, got 2"},
      {"huge", with("(3, 99999999999999999999)"), "number too large to fit in target type"},
      {"x", with("(3, x)"), "invalid digit found in string"},
      {"minus", with("(3, -4)"), "invalid digit found in string"},
      {"<f8", npy_prefix(h8) + data, "unsupported dtype (expected float32): " + h8},
      {">f4", npy_prefix(hbig) + data, "unsupported dtype (expected float32): " + hbig},
      {"5399 bytes", with("(3, 450)").substr(0, with("(3, 450)").size() - 1),
       "file too short: need 5400 data bytes, have 5399"},
      {"need beyond 64 bits", with("(3, 18446744073709551615)"),
       "file too short: need 221360928884514619380 data bytes, have 5400"},
      {"9 bytes", std::string("\x93NUMPY\x01\x00\x00", 9), "not a valid .npy file"},
      {"wrong magic", "\x93NUMPZ\x01\x00\x10\x00" + npy_header_text("(3, 0)"), "not a valid .npy file"},
      {"10 bytes v2", std::string("\x93NUMPY\x02\x00\x00\x00", 10), "header extends past file end"},
      {"11 bytes v3", std::string("\x93NUMPY\x03\x00\x00\x00\x00", 11), "header extends past file end"},
      {"header cut", short_header, "header extends past file end"},
      {"0xFF", bad_byte, "invalid utf-8 sequence of 1 bytes from index 5"},
      {"E2 82 at end", truncated_utf8,
       "incomplete utf-8 byte sequence from index " + std::to_string(truncated_utf8.size() - 10 - 2)},
      {"E2 82 41", npy_prefix("{'shape': \xe2\x82" "A"), "invalid utf-8 sequence of 2 bytes from index 10"},
      {"no shape", npy_prefix("{'descr': '<f4'}"), "no 'shape' in npy header"},
      {"no (", npy_prefix("{'shape': 3, 450}"), "no '(' after shape"},
      {"no )", npy_prefix("{'shape': (3, 450}"), "no ')' after shape values"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(parse_error(c.bytes), c.expected);
  }
}

TEST(CoatingLibrary, ListsNpyStemsSortedByBytes) {
  TempFolder folder;
  // The files hold just "x", so listing must not parse them. Only the last extension is removed,
  // its case matters, and ".npy" has no stem to list. Byte order puts capitals first, so "a.b"
  // comes after "Z".
  for (const char* name : {"TiO2.npy", "MgF2.npy", "SiO2.npy", "notes.txt", "Air.NPY", "a.b.npy", "Z.npy",
                           "Al2O3.npy", "Air.npy", ".npy"}) {
    folder.write(name, "x");
  }
  CoatingLibrary library(folder.path());
  EXPECT_EQ(library.list_materials(),
            (std::vector<std::string>{"Air", "Al2O3", "MgF2", "SiO2", "TiO2", "Z", "a.b"}));
  EXPECT_TRUE(CoatingLibrary(folder.path() / "missing").list_materials().empty());
}

TEST(CoatingLibrary, CacheKeepsFirstLoadAndRetriesFailures) {
  TempFolder folder;
  const auto path = folder.write("MgF2.npy", npy_constant(1.38f, 0.0f));
  CoatingLibrary library(folder.path());
  const auto first = library.load_material_nk("MgF2");
  ASSERT_TRUE(first) << first.error();
  // A changed file, and then a deleted one, must not alter the answer: the library keeps serving
  // 1.38 from memory.
  folder.write("MgF2.npy", npy_constant(1.5f, 0.0f));
  EXPECT_EQ(library.load_material_nk("MgF2").value(), first.value());
  std::filesystem::remove(path);
  EXPECT_EQ(library.load_material_nk("MgF2").value(), first.value());

  // The first request fails because the file isn't there yet. If that failure were cached, the
  // load after the write would fail too.
  const std::string missing_path = (folder.path() / "Late.npy").string();
  const auto absent = library.load_material_nk("Late");
  ASSERT_FALSE(absent);
  EXPECT_EQ(absent.error(), "read " + missing_path + ": No such file or directory");
  folder.write("Late.npy", npy_constant(2.0f, 0.0f));
  EXPECT_TRUE(library.load_material_nk("Late"));
  // Names are case-sensitive keys.
  EXPECT_FALSE(library.load_material_nk("mgf2"));
}

// A pipe, a folder or a device under a material's name is answered with the
// usual read error at once instead of blocking every command behind it.
TEST(CoatingLibrary, OnlyRegularFilesAreRead) {
  TempFolder folder;
  // Opening a pipe for reading normally waits for a writer, and /dev/zero never reaches an end, so
  // a reader that skipped the file type check would hang here.
  ASSERT_EQ(::mkfifo((folder.path() / "Pipe.npy").c_str(), 0600), 0);
  std::filesystem::create_directory(folder.path() / "Dir.npy");
  ASSERT_EQ(::symlink("/dev/zero", (folder.path() / "Zero.npy").c_str()), 0);
  folder.write("MgF2.npy", npy_constant(1.38f, 0.0f));
  CoatingLibrary library(folder.path());
  for (const char* name : {"Pipe", "Dir", "Zero"}) {
    const auto r = library.load_material_nk(name);
    ASSERT_FALSE(r) << name;
    EXPECT_EQ(r.error(), "read " + (folder.path() / (std::string(name) + ".npy")).string() + ": not a regular file");
  }
  EXPECT_TRUE(library.load_material_nk("MgF2"));
}

TEST(CoatingLibrary, ConcurrentLoadsAgree) {
  TempFolder folder;
  folder.write("A.npy", npy_constant(1.38f, 0.0f));
  folder.write("B.npy", npy_constant(2.35f, 0.0f));
  CoatingLibrary library(folder.path());
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&library, t] {
      for (int i = 0; i < 100; ++i) {
        // Threads with odd and even t ask for opposite names at the same step, so first loads and
        // cached reads of both entries overlap.
        const auto r = library.load_material_nk((i + t) % 2 == 0 ? "A" : "B");
        ASSERT_TRUE(r);
        EXPECT_EQ(r.value().n.size(), 2u);
      }
    });
  }
  // The threads hold the library by reference, so they must all finish before it goes out of
  // scope.
  for (auto& th : threads) th.join();
  EXPECT_EQ(library.load_material_nk("A").value().n[0], static_cast<double>(1.38f));
}

TEST(CoatingLibrary, NamesThatCouldLeaveTheFolderAreRefused) {
  TempFolder folder;
  // This file really exists, so the refusal of "inner/X" must come from the name check and not
  // from a failed read.
  folder.write("inner/X.npy", npy_constant(1.5f, 0.0f));
  CoatingLibrary library(folder.path());
  // Backslashes and drive prefixes are refused on every platform, even where they are ordinary
  // file name characters. The explicit length 3 keeps the zero byte and the "Y" after it in the
  // string, and the error must repeat them.
  for (const std::string& name : {std::string("inner/X"), std::string("..\\X"), std::string("C:X"),
                                 std::string("z:"), std::string("X\0Y", 3), std::string("/etc/passwd")}) {
    SCOPED_TRACE(name);
    const auto r = library.load_material_nk(name);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "invalid material name: " + name);
  }
}

}  // namespace
}  // namespace lumic
