/*
 * Looks up each fixture file in the embedded table and compares it with the same file read from
 * disk, then checks known sizes, the file count and the answer for an unknown name.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "server/embedded_page.hpp"

namespace {

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TEST(EmbeddedPage, EveryFileComesBackByteForByte) {
  const std::filesystem::path root = EMBED_FIXTURE_DIR;
  const char* const names[] = {"plain.txt", "with-nul.bin", "big.bin",
                               "sub dir/caf\xc3\xa9-\xc3\xb8ptik.js"};
  for (const char* name : names) {
    SCOPED_TRACE(name);
    const auto* file = kestrum::find_embedded_file(name);
    ASSERT_NE(file, nullptr);
    const std::string expected = read_file(root / std::filesystem::u8path(name));
    // An unreadable fixture reads as empty text, which must not pass for a match.
    ASSERT_FALSE(expected.empty());
    EXPECT_EQ(file->bytes.size(), expected.size());
    EXPECT_TRUE(file->bytes == expected);
  }
  EXPECT_EQ(kestrum::find_embedded_file("big.bin")->bytes.size(), 1048576u);
  // The length is given because a plain literal would end at its first NUL, after "a".
  EXPECT_EQ(kestrum::find_embedded_file("with-nul.bin")->bytes, std::string_view("a\0b\0\xff", 5));
  EXPECT_EQ(kestrum::embedded_page_files().size(), 4u);
  EXPECT_EQ(kestrum::find_embedded_file("missing.txt"), nullptr);
}

}  // namespace
