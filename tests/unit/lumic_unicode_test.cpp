// Unicode text for names and the server: upper-casing, UTF-8 checks and
// repair, white-space splitting.
#include <gtest/gtest.h>
#include <unicode/locid.h>

#include <clocale>
#include <string>
#include <vector>

#include "lumic/unicode_upper.hpp"

namespace lumic {
namespace lumic_unicode_test {

TEST(UnicodeUpper, FullMappingWhateverTheLocale) {
  const struct {
    std::string text, upper;
  } cases[] = {
      {"n-bk7", "N-BK7"},
      {"straße", "STRASSE"},
      {"ﬁ", "FI"},
      {"ωλ", "ΩΛ"},
      {"istanbul", "ISTANBUL"},           // no dotted capital I
      {"\xC4\xB1", "I"},                  // dotless i
      {"\xC4\xB0", "\xC4\xB0"},           // capital dotted I stays
      {"a\xff" "b", "A\xff" "B"},         // invalid bytes pass through
      {"\xE2\x82x", "\xE2\x82X"},         // and a cut-short sequence too
  };
  for (const auto& c : cases) EXPECT_EQ(unicode_upper(c.text), c.upper) << c.text;

  // As a process started in Turkey would run: C locale and ICU's default.
  const std::string previous = std::setlocale(LC_ALL, nullptr);
  std::setlocale(LC_ALL, "tr_TR.UTF-8");
  const icu::Locale icu_previous = icu::Locale::getDefault();
  UErrorCode status = U_ZERO_ERROR;
  icu::Locale::setDefault(icu::Locale("tr", "TR"), status);
  ASSERT_TRUE(U_SUCCESS(status));
  for (const auto& c : cases) EXPECT_EQ(unicode_upper(c.text), c.upper) << c.text << " in Turkish";
  icu::Locale::setDefault(icu_previous, status);
  std::setlocale(LC_ALL, previous.c_str());
}

TEST(Utf8, WellFormedSequencesOnly) {
  const struct {
    std::string bytes;
    bool valid;
  } cases[] = {
      {"plain ascii text that is longer than eight bytes", true},
      {"", true},
      {"\xC3\xA9", true},
      {"twelve bytes\xC3\xA9 then more ascii", true},
      {"\xF4\x8F\xBF\xBF", true},          // U+10FFFF
      {"\xC0\x80", false},                 // overlong NUL
      {"\xE0\x80\x80", false},             // overlong
      {"\xED\xA0\x80", false},             // surrogate
      {"\xF4\x90\x80\x80", false},         // above U+10FFFF
      {"abcdefgh\xE2\x82", false},         // cut short at the end
      {"\x80", false},                     // lone continuation byte
      {"\xC3" "a", false},                 // continuation missing
      {"eight ok\xFF", false},             // after a run of ASCII
  };
  for (const auto& c : cases) EXPECT_EQ(is_valid_utf8(c.bytes), c.valid) << testing::PrintToString(c.bytes);
}

TEST(Utf8, RepairReplacesEachStrayByte) {
  const std::string fffd = "\xEF\xBF\xBD";
  const struct {
    std::string bytes, repaired;
  } cases[] = {
      {"caf\xC3\xA9", "caf\xC3\xA9"},
      {"\xFF", fffd},
      {"9\xC3 x\xE2\x82", "9" + fffd + " x" + fffd + fffd},
      {"\xED\xA0\x80z", fffd + fffd + fffd + "z"},
  };
  for (const auto& c : cases) EXPECT_EQ(lossy_utf8(c.bytes), c.repaired) << testing::PrintToString(c.bytes);
}

TEST(UnicodeWhiteSpace, SplitsAtEveryWhiteSpaceCharacter) {
  using Pieces = std::vector<std::string_view>;
  EXPECT_EQ(split_unicode_whitespace(""), Pieces{});
  EXPECT_EQ(split_unicode_whitespace(" \t\r\n"), Pieces{});
  EXPECT_EQ(split_unicode_whitespace("  N-BK7  "), Pieces{"N-BK7"});
  // No-break space, next line, ideographic space, line separator.
  EXPECT_EQ(split_unicode_whitespace("a\xC2\xA0" "b\xC2\x85" "c\xE3\x80\x80" "d\xE2\x80\xA8" "e"),
            (Pieces{"a", "b", "c", "d", "e"}));
  // Not white space: zero-width space, invalid bytes.
  EXPECT_EQ(split_unicode_whitespace("a\xE2\x80\x8B" "b c\xFF"), (Pieces{"a\xE2\x80\x8B" "b", "c\xFF"}));
}

}  // namespace
}  // namespace lumic
