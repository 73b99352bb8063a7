// The one JSON writer: number texts, trees, typed records and commas.
#include <gtest/gtest.h>
#include <tbb/global_control.h>

#include <bit>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "number_test_support.hpp"
#include "router/command.hpp"
#include "router/json.hpp"

namespace kestrum {
namespace router_json_writer_test {

std::string number_text(double value) {
  char buffer[kNumberRoom];
  return std::string(buffer, write_number(buffer, value));
}

TEST(JsonWriter, NumbersInTheShortestRoundTripForm) {
  constexpr double inf = std::numeric_limits<double>::infinity();
  const struct {
    double value;
    const char* text;
  } cases[] = {
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {1.0, "1.0"},
      {-2.5, "-2.5"},
      {100000.0, "100000.0"},
      {123456789012345.0, "123456789012345.0"},  // 15 digits: still plain
      {1e15, "1e+15"},
      {1234567890123456.0, "1.234567890123456e+15"},
      {0.1, "0.1"},
      {0.1 + 0.2, "0.30000000000000004"},
      {2.0 / 3.0, "0.6666666666666666"},
      {0.0001, "0.0001"},
      {0.00012, "0.00012"},
      {1e-5, "1e-05"},
      {-1.5e-7, "-1.5e-07"},
      {1e100, "1e+100"},
      {5e-324, "5e-324"},
      {1.7976931348623157e308, "1.7976931348623157e+308"},
      // 17 significant digits would also read back; 16 are the shortest.
      {0.00042696198145645583, "0.0004269619814564558"},
      {std::nan(""), "null"},
      {inf, "null"},
      {-inf, "null"},
  };
  for (const auto& c : cases) EXPECT_EQ(number_text(c.value), c.text) << c.text;
}

// The significant digits of a number text: no sign, point, exponent, or
// zeros at either end ("1.25e-07" and "0.000000125" both give "125").
std::string significant_digits(std::string_view text) {
  std::string digits;
  for (const char c : text.substr(0, text.find('e'))) {
    if (c >= '0' && c <= '9') digits += c;
  }
  digits.erase(0, digits.find_first_not_of('0'));
  digits.erase(digits.find_last_not_of('0') + 1);
  return digits;
}

using number_tests::parse;

// A value and its neighbours `steps` doubles up and down, both signs.
void push_around(std::vector<double>& values, double value, int steps) {
  for (const double v : number_tests::neighbours(value, steps)) {
    values.push_back(v);
    values.push_back(-v);
  }
}

// Doubles at every edge, then random ones.
std::vector<double> edge_and_random_values() {
  std::vector<double> values{std::numeric_limits<double>::denorm_min(), std::numeric_limits<double>::min(),
                             std::numeric_limits<double>::max(), std::numeric_limits<double>::epsilon()};
  // The smallest subnormals (the fewest significand bits) and the largest.
  for (std::uint64_t bits = 1; bits < 2000; ++bits) values.push_back(std::bit_cast<double>(bits));
  push_around(values, std::nextafter(std::numeric_limits<double>::min(), 0.0), 100);
  // Powers of two (a narrower gap below them) and of ten.
  for (int e = -1074; e <= 1023; ++e) push_around(values, std::ldexp(1.0, e), 2);
  for (int e = -323; e <= 308; ++e) push_around(values, parse("1e" + std::to_string(e)), 2);
  // Whole numbers about 1e15 and 2^53, and each change of layout.
  for (const double edge : {1e15, 1e16, 1e17, 9007199254740992.0, 1e-4, 1e-5, 1e-3, 0.1, 1.0, 10.0,
                            1e14, 999999999999999.0, 99999999999999.9, 0.00099999999999999}) {
    push_around(values, edge, 100);
  }
  std::mt19937_64 random(20261214);
  // Any bit pattern.
  for (int i = 0; i < 200'000; ++i) values.push_back(std::bit_cast<double>(random()));
  // Magnitudes lens answers hold, at full precision.
  std::uniform_real_distribution<double> unit(-1.0, 1.0);
  std::uniform_int_distribution<int> power(-12, 6);
  for (int i = 0; i < 50'000; ++i) values.push_back(unit(random) * std::pow(10.0, power(random)));
  // 1 to 17 significant digits at any place about each layout change.
  std::uniform_int_distribution<int> digit_count(1, 17), place(-25, 25);
  for (int i = 0; i < 50'000; ++i) {
    const int digits = digit_count(random);
    std::uniform_int_distribution<std::uint64_t> mantissa(1, static_cast<std::uint64_t>(std::pow(10.0, digits)) - 1);
    values.push_back(parse(std::to_string(mantissa(random)) + "e" + std::to_string(place(random))));
  }
  return values;
}

// Reading the text back gives the same bits, and its digits are the library's
// shortest: so the text is the shortest that reads back.
TEST(JsonWriter, NumbersReadBackBitForBitInTheLibrarysShortestDigits) {
  for (const double value : edge_and_random_values()) {
    const std::string text = number_text(value);
    if (!std::isfinite(value)) {
      ASSERT_EQ(text, "null");
      continue;
    }
    double back = 0.0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), back);
    ASSERT_EQ(ec, std::errc()) << text;
    ASSERT_EQ(end, text.data() + text.size()) << text;
    ASSERT_EQ(std::bit_cast<std::uint64_t>(back), std::bit_cast<std::uint64_t>(value)) << text;
    char shortest[64];
    const char* shortest_end =
        std::to_chars(shortest, shortest + sizeof shortest, value, std::chars_format::scientific).ptr;
    ASSERT_EQ(significant_digits(text), significant_digits(std::string_view(shortest, shortest_end))) << text;
  }
}

TEST(JsonWriter, ListsOfEveryLengthReadAsTheirNumbersJoined) {
  std::mt19937_64 random(11);
  std::vector<double> values;
  for (int i = 0; i < 5000; ++i) {
    values.push_back(i % 7 == 0 ? std::nan("") : i % 5 == 0 ? i : std::bit_cast<double>(random()));
  }
  for (const std::size_t length : {std::size_t{0}, std::size_t{1}, std::size_t{1023}, std::size_t{1024},
                                   std::size_t{1025}, std::size_t{4097}, values.size()}) {
    const std::vector<double> list(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(length));
    std::string expected = "[";
    for (std::size_t i = 0; i < length; ++i) expected += (i > 0 ? "," : "") + number_text(list[i]);
    expected += "]";
    EXPECT_EQ(json_text(list).text, expected) << length;
    const tbb::global_control one(tbb::global_control::max_allowed_parallelism, 1);
    EXPECT_EQ(json_text(list).text, expected) << length << " on one core";
  }
}

TEST(JsonWriter, SpreadListsReadAsListsWrittenInPlace) {
  // Lists of every length about a stretch of the cores' share, among keys,
  // single numbers and nested lists; the same text whatever the threads.
  std::mt19937_64 random(5);
  std::vector<std::vector<double>> lists;
  for (const std::size_t length : {0, 1, 2, 127, 128, 129, 255, 256, 257, 0, 1000, 3}) {
    std::vector<double> list;
    for (std::size_t i = 0; i < length; ++i) {
      list.push_back(i % 11 == 5 ? std::nan("") : std::bit_cast<double>(random()));
    }
    lists.push_back(list);
  }
  const auto write = [&](JsonWriter& out) {
    out.begin_object();
    out.member("lists", lists);
    out.member("one", 0.125);
    out.key("pairs");
    out.list(lists, [](JsonWriter& o, const std::vector<double>& list) {
      o.begin_array();
      o.value(list);
      o.value(list.size());
      o.end_array();
    });
    out.end_object();
  };
  JsonWriter in_place;
  write(in_place);
  const std::string expected = in_place.take();
  for (const int threads : {1, 8}) {
    const tbb::global_control cores(tbb::global_control::max_allowed_parallelism, threads);
    // Many rounds: where the cores' writers meet varies from one to the next.
    for (int round = 0; round < (threads == 1 ? 1 : 300); ++round) {
      JsonWriter spread;
      spread.spread_number_lists();
      write(spread);
      ASSERT_EQ(spread.take(), expected) << threads << " threads, round " << round;
      spread.value(lists[3]);  // the writer is reusable once taken
      ASSERT_EQ(spread.take(), json_text(lists[3]).text);
    }
  }
}

TEST(JsonWriter, TextsWrittenApartAreSplicedInOrder) {
  std::vector<std::string> texts;
  for (std::size_t i = 0; i < 40; ++i) {
    JsonWriter one;
    one.begin_object();
    one.member("i", i);
    one.end_object();
    texts.push_back(one.take());
  }
  JsonWriter out;
  out.list(texts, [](JsonWriter& o, const std::string& text) { o.spliced(text); });
  std::string expected = "[";
  for (int i = 0; i < 40; ++i) expected += (i > 0 ? ",{\"i\":" : "{\"i\":") + std::to_string(i) + "}";
  EXPECT_EQ(out.take(), expected + "]");
}

TEST(JsonWriter, TreesAsTheTreeTypeWritesThem) {
  // Floats whose shortest digits every writer agrees on, integers of both
  // signs, escapes, non-ASCII text and empty containers.
  const Json tree = Json::parse(R"({"b":1,"a":[0.5,-3.0,1e-07,12345678901234567890,-42],)"
                                R"("text":"quote \" backslash \\ tab \t nl \n bell \u0007 é 😀",)"
                                R"("empty":{},"none":[],"nested":[[],{"x":null,"y":true,"z":false}],)"
                                R"("odd key \"q\"":"plain"})");
  EXPECT_EQ(write_json(tree), tree.dump());
  EXPECT_EQ(write_json(Json(std::nan(""))), "null");
  EXPECT_EQ(write_json(Json("plain")), "\"plain\"");
}

TEST(JsonWriter, BadUtf8IsRefusedAsTheTreeTypeRefusesIt) {
  const Json bad = Json::object({{"name", std::string("ok \xff")}});
  std::string expected;
  try {
    (void)bad.dump();
  } catch (const nlohmann::json::exception& e) {
    expected = e.what();
  }
  ASSERT_FALSE(expected.empty());
  const Reply reply = resolve(bad);
  EXPECT_FALSE(reply.ok);
  EXPECT_EQ(reply.text, expected);
}

struct Sample {
  std::vector<double> values;
  std::vector<bool> flags;
  std::uint64_t count = 0;
  std::vector<std::string> names;
};

void write_json(JsonWriter& out, const Sample& s) {
  out.begin_object();
  out.member("values", s.values);
  out.member("flags", s.flags);
  out.member("count", s.count);
  out.member("names", s.names);
  out.end_object();
}

TEST(JsonWriter, RecordsAndListsWithoutATree) {
  const std::vector<Sample> samples{
      {{1.0, std::nan(""), -0.25}, {true, false}, 3, {"Z1", "Z2"}},
      {{}, {}, 0, {}},
  };
  EXPECT_EQ(json_text(samples).text,
            R"([{"values":[1.0,null,-0.25],"flags":[true,false],"count":3,"names":["Z1","Z2"]},)"
            R"({"values":[],"flags":[],"count":0,"names":[]}])");
  const std::vector<std::vector<Sample>> slots(2);
  EXPECT_EQ(json_text(slots).text, "[[],[]]");
  const Reply reply = resolve(json_text(samples[1]));
  EXPECT_TRUE(reply.ok);
  EXPECT_EQ(Json::parse(reply.text)["count"], 0);
}

}  // namespace
}  // namespace kestrum
