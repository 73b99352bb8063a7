/*
 * Checks how command arguments are read from JSON, chiefly by the exact text of the error. Each
 * case pairs a JSON argument object with a small binder that asks the reader for one key, and the
 * caught message is compared with the expected one, where an empty string means the binding
 * succeeded. The cases go from single values to lists, then to records whose errors add the
 * element and field to the key, and last to the length limits that depend on the key's name.
 */
#include <gtest/gtest.h>

#include <string>

#include "diffraction/huygens_psf.hpp"
#include "router/args.hpp"
#include "router/surface_json.hpp"

namespace kestrum {
namespace router_args_test {

// The reader is built inside the try, so a refusal by its constructor is returned as well. Only
// BindError becomes text; an exception of another type escapes and fails the test.
std::string bind_error(const char* args_text, void (*bind)(const ArgReader&)) {
  try {
    bind(ArgReader(Json::parse(args_text), "cmd"));
  } catch (const BindError& e) {
    return e.what();
  }
  return "";
}

struct BindCase {
  const char* args;
  // A plain function pointer, so the lambdas in the tables cannot capture anything.
  void (*bind)(const ArgReader&);
  const char* expected;  // empty: binds
};

TEST(ArgReader, KindsAcceptAndRefuseAsTheRulesSay) {
  // A value of the wrong kind is reported as "found", while an integer outside the range is an
  // "invalid value": 6.5 is the first sort for an unsigned key, -1 the second. 4294967296 is 2^32,
  // one more than 32 bits hold. For an optional key null reads the same as absent, but a required
  // key refuses it.
  const BindCase cases[] = {
      {R"({"n":21})", [](const ArgReader& r) { r.number("n"); }, ""},
      {R"({"n":null})", [](const ArgReader& r) { r.number("n"); },
       "invalid args for command 'cmd', key 'n': expected a number, found null"},
      {R"({"N":1})", [](const ArgReader& r) { r.number("n"); },
       "invalid args for command 'cmd', key 'n': missing required key"},
      {R"({"u":6.5})", [](const ArgReader& r) { r.unsigned_int("u"); },
       "invalid args for command 'cmd', key 'u': expected an unsigned integer, found 6.5"},
      {R"({"u":-1})", [](const ArgReader& r) { r.unsigned_int("u"); },
       "invalid args for command 'cmd', key 'u': invalid value -1, expected an unsigned integer"},
      {R"({"u":"9"})", [](const ArgReader& r) { r.unsigned_int("u"); },
       "invalid args for command 'cmd', key 'u': expected an unsigned integer, found a string"},
      {R"({"m":4294967296})", [](const ArgReader& r) { r.optional_u32("m"); },
       "invalid args for command 'cmd', key 'm': invalid value 4294967296, expected an unsigned 32-bit integer"},
      {R"({"m":null})", [](const ArgReader& r) { EXPECT_FALSE(r.optional_u32("m")); }, ""},
      {R"({})", [](const ArgReader& r) { EXPECT_FALSE(r.optional_number("x")); }, ""},
      {R"({"f":[0,null]})", [](const ArgReader& r) { r.numbers("f"); },
       "invalid args for command 'cmd', key 'f': element 1: expected a number, found null"},
      {R"({"g":[1,null,2]})",
       [](const ArgReader& r) { EXPECT_EQ(r.numbers_or_nulls("g").size(), 3u); }, ""},
      {R"({"d":[0,255]})", [](const ArgReader& r) { EXPECT_EQ(r.bytes("d").size(), 2u); }, ""},
      {R"({"d":[256]})", [](const ArgReader& r) { r.bytes("d"); },
       "invalid args for command 'cmd', key 'd': element 0: invalid value 256, expected a byte value 0 to 255"},
      {R"({"d":[1,-1]})", [](const ArgReader& r) { r.bytes("d"); },
       "invalid args for command 'cmd', key 'd': element 1: invalid value -1, expected a byte value 0 to 255"},
      {R"({"t":true})", [](const ArgReader& r) { r.text("t"); },
       "invalid args for command 'cmd', key 't': expected a string, found a boolean"},
      {R"({"b":1})", [](const ArgReader& r) { r.optional_flag("b"); },
       "invalid args for command 'cmd', key 'b': expected a boolean, found 1"},
  };
  for (const auto& c : cases) {
    // Some binders hold expectations of their own, and a failure there would not otherwise say
    // which arguments were in use.
    SCOPED_TRACE(c.args);
    EXPECT_EQ(bind_error(c.args, c.bind), c.expected);
  }
}

TEST(ArgReader, RefusesANonObject) {
  // The constructor itself refuses, before any key is asked for.
  EXPECT_THROW(ArgReader(Json::parse("[1]"), "cmd"), BindError);
}

struct Point {
  double x;
  std::string tag;
};
// Knows nothing of the key or the element number: it throws for the field alone, and records()
// puts "key 'pts': element 1:" in front.
Point read_point(const Json& value) {
  FieldReader f(value);
  return {f.number("x"), f.optional_text("tag").value_or("")};
}

TEST(ArgReader, RecordErrorsNameElementAndField) {
  const auto bind = [](const char* text) {
    return bind_error(text, [](const ArgReader& r) { r.records("pts", read_point); });
  };
  EXPECT_EQ(bind(R"({"pts":[{"x":1}]})"), "");
  EXPECT_EQ(bind(R"({"pts":[{"x":1},{"y":2}]})"),
            "invalid args for command 'cmd', key 'pts': element 1: missing field 'x'");
  EXPECT_EQ(bind(R"({"pts":[{"x":"a"}]})"),
            "invalid args for command 'cmd', key 'pts': element 0: field 'x': expected a number, found a string");
  EXPECT_EQ(bind(R"({"pts":{}})"),
            "invalid args for command 'cmd', key 'pts': expected an array, found an object");
}

// Lists past their key's limit are refused before any element is read; the
// limit itself is accepted. Keys without a limit take any length.
TEST(ArgReader, ListLengthLimitsByKey) {
  const auto list_of = [](std::size_t n, const Json& element) { return Json(std::vector<Json>(n, element)); };
  const Json surface = {{"thick", 1.0}, {"glass", ""}, {"sd", 1.0}};
  // Returns a list of one surface, so the outer list stays far below its own limit and only the
  // coefficient list inside can exceed one.
  const auto with_coeffs = [&](const char* key, std::size_t n, const Json& element) {
    Json s = surface;
    s[key] = list_of(n, element);
    return Json::array({s});
  };
  struct Case {
    const char* key;
    Json value;
    // One signature for all three kinds of list. The binders for grids and surfaces return a
    // vector of the same length only to fit it; the test ignores the result and looks at the
    // error.
    std::vector<double> (*bind)(const ArgReader&, const char*);
    std::string expected;  // empty: binds
  };
  const auto numbers = [](const ArgReader& r, const char* key) { return r.numbers(key); };
  const auto opd = [](const ArgReader& r, const char* key) {
    return std::vector<double>(r.numbers_or_nulls(key).size());
  };
  const auto surfaces = [](const ArgReader& r, const char* key) {
    return std::vector<double>(r.records(key, read_js_surface).size());
  };
  const std::string head = "invalid args for command 'cmd', key '";
  // The 1001 strings under "fields" prove the order of the checks: if elements were read first,
  // the message would complain of element 0 being a string. The opdGrid messages spell out 16384,
  // so they also pin the value of the constant used to build the lists.
  const Case cases[] = {
      {"fields", list_of(1000, 0.0), numbers, ""},
      {"fields", list_of(1001, 0.0), numbers, head + "fields': 1001 elements, at most 1000 allowed"},
      {"wavelengths", list_of(1001, 0.5), numbers, head + "wavelengths': 1001 elements, at most 1000 allowed"},
      {"fields", list_of(1001, "x"), numbers, head + "fields': 1001 elements, at most 1000 allowed"},
      {"opdGrid", list_of(kLargestOpdGrid, nullptr), opd, ""},
      {"opdGrid", list_of(kLargestOpdGrid + 1, nullptr), opd, head + "opdGrid': 16385 elements, at most 16384 allowed"},
      {"surfaces", list_of(10'000, surface), surfaces, ""},
      {"surfaces", list_of(10'001, surface), surfaces, head + "surfaces': 10001 elements, at most 10000 allowed"},
      {"surfaces", with_coeffs("asphereCoeffs", 1000, 0.0), surfaces, ""},
      {"surfaces", with_coeffs("asphereCoeffs", 1001, 0.0), surfaces,
       head + "surfaces': element 0: field 'asphereCoeffs': 1001 elements, at most 1000 allowed"},
      {"surfaces", with_coeffs("oddCoeffs", 1001, Json::array({3, 0.0})), surfaces,
       head + "surfaces': element 0: field 'oddCoeffs': 1001 elements, at most 1000 allowed"},
      {"unlimited", list_of(20'000, 0.0), numbers, ""},
  };
  for (const Case& c : cases) {
    // The inner pair starts with a string, so the JSON library builds an object with one key, not
    // an array.
    const Json args = {{c.key, c.value}};
    std::string error;
    try {
      c.bind(ArgReader(args, "cmd"), c.key);
    } catch (const BindError& e) {
      error = e.what();
    }
    // Prints the length and not the value, which may hold thousands of elements.
    EXPECT_EQ(error, c.expected) << c.key << " " << c.value.size();
  }
  // These keys are checked through the lookup alone, without building lists of 10,000 elements.
  for (const char* key : {"operands", "variables", "specs", "layers"}) EXPECT_EQ(list_limit(key), 10'000u) << key;
  EXPECT_EQ(list_limit("data"), std::nullopt);
}

}  // namespace
}  // namespace kestrum
