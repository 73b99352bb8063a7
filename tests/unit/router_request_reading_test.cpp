// Requests read by the JSON library's parser straight into what their binding
// needs agree with the library's tree: the same argument objects (kinds and
// doubles included), the same refusals, and bindings to the same records or
// the same error texts.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "router/args.hpp"
#include "router/command.hpp"
#include "router/request_body.hpp"
#include "router/surface_json.hpp"

namespace kestrum {
namespace {

using lumic::JsSurface;

// Same kinds, same keys in the same order, same bits.
bool identical(const Json& a, const Json& b) {
  // Kinds are compared before values because the library's == also compares numbers across kinds:
  // an integer 1 equals a float 1.0 there, and the difference would go unseen.
  if (a.type() != b.type()) return false;
  switch (a.type()) {
    case Json::value_t::object: {
      if (a.size() != b.size()) return false;
      // Both objects are walked in step, so the order of the keys counts as well as their values.
      // Only `ia` is tested against its end; the size check above is what keeps `ib` in range.
      for (auto ia = a.begin(), ib = b.begin(); ia != a.end(); ++ia, ++ib) {
        if (ia.key() != ib.key() || !identical(ia.value(), ib.value())) return false;
      }
      return true;
    }
    case Json::value_t::array: {
      if (a.size() != b.size()) return false;
      for (std::size_t i = 0; i < a.size(); ++i) {
        if (!identical(a[i], b[i])) return false;
      }
      return true;
    }
    case Json::value_t::number_float:
      // Comparing bits tells -0.0 from 0.0, which == on doubles takes as equal.
      return std::bit_cast<std::uint64_t>(a.get<double>()) == std::bit_cast<std::uint64_t>(b.get<double>());
    // Strings, booleans, nulls and integers come here. Their kinds already match, so == compares
    // plain values.
    default: return a == b;
  }
}

// The library's own verdict on a body, as the requests used to be read.
std::optional<Json> library_tree(const std::string& body, BodyFault& fault) {
  fault = BodyFault::none;
  // A blank body counts as an empty object, though the parser itself would refuse it. A byte-order
  // mark is not among the four blank characters, so a body holding one goes on to the parser.
  if (body.find_first_not_of(" \t\r\n") == std::string::npos) return Json::object();
  // Depth is checked before the parse, so a body that is both too deep and malformed, such as one
  // of 10,000 opening brackets, is reported as too_deep.
  if (nesting_exceeds(body)) {
    fault = BodyFault::too_deep;
    return std::nullopt;
  }
  // With exceptions off, malformed text yields a discarded value. That is not an object either, so
  // the one test below covers both bad text and a list, number or string at the top.
  Json tree = Json::parse(body, nullptr, /*allow_exceptions=*/false);
  if (!tree.is_object()) {
    fault = BodyFault::not_an_object;
    return std::nullopt;
  }
  return tree;
}

// What a design command binds: the surfaces, then two more keys.
struct Bound {
  std::string error;  // empty: bound
  std::vector<JsSurface> surfaces;
  std::vector<double> fields;
  double wavelength = 0.0;
};

Bound bind(const ArgReader& reader) {
  Bound out;
  // The order of these reads decides which error is kept, since the first BindError skips the
  // rest. With 1,001 fields and a null wavelength, the text is about the fields. Members bound
  // before the error stay filled, and the comparison in expect_same includes them.
  try {
    out.surfaces = reader.surfaces();
    out.fields = reader.numbers("fields");
    out.wavelength = reader.number("wavelength");
  } catch (const BindError& e) {
    out.error = e.what();
  }
  return out;
}

bool same_doubles(double a, double b) { return std::bit_cast<std::uint64_t>(a) == std::bit_cast<std::uint64_t>(b); }

bool same_surface(const JsSurface& a, const JsSurface& b) {
  // Both empty, or both holding the same bits. Testing only `x` is enough before the dereferences,
  // because the two has_value() results are already known to match.
  const auto same_optional = [](const std::optional<double>& x, const std::optional<double>& y) {
    return x.has_value() == y.has_value() && (!x || same_doubles(*x, *y));
  };
  // The sizes are compared first because std::equal with three iterators takes its length from `x`
  // and would read past the end of a shorter `y`.
  const auto same_list = [](const std::vector<double>& x, const std::vector<double>& y) {
    return x.size() == y.size() && std::equal(x.begin(), x.end(), y.begin(), same_doubles);
  };
  // `odd` says whether the two lists of pairs have agreed so far. When the sizes differ it starts
  // false, so the loop never indexes either list.
  bool odd = a.oddCoeffs.size() == b.oddCoeffs.size();
  for (std::size_t i = 0; odd && i < a.oddCoeffs.size(); ++i) {
    odd = same_doubles(a.oddCoeffs[i][0], b.oddCoeffs[i][0]) && same_doubles(a.oddCoeffs[i][1], b.oddCoeffs[i][1]);
  }
  // The bit comparisons come on top of a == b because equality of doubles cannot tell -0.0 from
  // 0.0.
  return a == b && odd && same_optional(a.radius, b.radius) && same_optional(a.radiusX, b.radiusX) &&
         same_optional(a.radiusY, b.radiusY) && same_doubles(a.thick, b.thick) && same_doubles(a.sd, b.sd) &&
         same_doubles(a.k, b.k) && same_doubles(a.coneAngle, b.coneAngle) && same_doubles(a.kX, b.kX) &&
         same_doubles(a.kY, b.kY) && same_list(a.asphereCoeffs, b.asphereCoeffs);
}

// Drives one body through the library's tree and through the one-pass reading.
void expect_same(const std::string& body) {
  // Some bodies hold thousands of surfaces, so a failure prints only their first 300 characters.
  SCOPED_TRACE(body.size() > 300 ? body.substr(0, 300) + "..." : body);
  BodyFault tree_fault = BodyFault::none, read_fault = BodyFault::none, parse_fault = BodyFault::none;
  const auto tree = library_tree(body, tree_fault);
  const auto request = read_request(body, BodyForm::plain, &read_fault);
  const auto parsed = parse_arguments(body, &parse_fault);
  // A failed ASSERT returns from this helper only, so the calling loop still goes on to its next
  // body. These two also guard the dereferences below: past them, the three results are all
  // present or all absent.
  ASSERT_EQ(tree.has_value(), request.has_value());
  ASSERT_EQ(tree.has_value(), parsed.has_value());
  // The faults are compared for accepted bodies too. The library's side leaves `none` there, so a
  // reading that succeeds yet reports a fault fails here.
  EXPECT_EQ(tree_fault, read_fault);
  EXPECT_EQ(tree_fault, parse_fault);
  if (!tree) return;
  // Only the result of parse_arguments is compared as a whole tree. That of read_request may keep
  // its surfaces outside its tree, so it is judged by what it binds to.
  EXPECT_TRUE(identical(*tree, *parsed)) << parsed->dump();

  // Both readers get the same command name because binding errors quote it.
  const Bound expected = bind(ArgReader(*tree, "cmd"));
  const Bound got = bind(ArgReader(*request, "cmd"));
  EXPECT_EQ(got.error, expected.error);
  ASSERT_EQ(got.surfaces.size(), expected.surfaces.size());
  for (std::size_t i = 0; i < got.surfaces.size(); ++i) EXPECT_TRUE(same_surface(got.surfaces[i], expected.surfaces[i])) << i;
  EXPECT_EQ(got.fields, expected.fields);
  EXPECT_TRUE(same_doubles(got.wavelength, expected.wavelength));
}

// This holds each of the fifteen keys that the field test below goes through, which with_field
// relies on to find the text it replaces.
const std::string kPageSurface =
    R"({"type":"Standard","radius":50.5,"thick":3.5,"glass":"N-BK7","sd":10,"isImg":false,)"
    R"("isSto":true,"k":-0.5,"asphereCoeffs":[0,1e-06,-2e-09],"coneAngle":0,"radiusX":null,)"
    R"("radiusY":null,"kX":0,"kY":0,"oddCoeffs":[[3,0.001]]})";

// Both arguments are pasted in as raw text, so callers can pass malformed values or repeat a key.
// An empty `rest` leaves "surfaces" as the only key.
std::string design(const std::string& surfaces, const std::string& rest = R"("fields":[0,14.5],"wavelength":0.5876)") {
  return "{\"surfaces\":" + surfaces + (rest.empty() ? "" : "," + rest) + "}";
}

// The page surface with one field's value replaced (or the field dropped when `value` is empty).
std::string with_field(std::string_view key, const std::string& value) {
  // The surface is parsed and dumped again to get compact text, where a value follows its colon
  // directly and is exactly as long as its own dump. For "k" the quoted key takes 4 characters and
  // -0.5 takes 4 more, so `end` is `at` + 8. The key must be one that kPageSurface has, since the
  // result of find is not checked.
  Json surface = Json::parse(kPageSurface);
  std::string text = surface.dump();
  const std::string quoted = "\"" + std::string(key) + "\":";
  const auto at = text.find(quoted);
  const auto end = at + quoted.size() + surface[std::string(key)].dump().size();
  if (value.empty()) {
    // Dropping a member must take one comma with it: the one after it, or for the last member the
    // one before it, with the closing brace put back.
    const bool last = text[end] == '}';
    return last ? text.substr(0, at - 1) + "}" : text.substr(0, at) + text.substr(end + 1);
  }
  return text.substr(0, at + quoted.size()) + value + text.substr(end);
}

// The items are joined as raw text: "1" three times gives [1,1,1], and a count of 0 gives [].
std::string repeated(const std::string& item, std::size_t count) {
  std::string out = "[";
  for (std::size_t i = 0; i < count; ++i) out += (i ? "," : "") + item;
  return out + "]";
}

// A list's text with one more element at its end.
std::string appended(std::string list, const std::string& item) {
  // The list must already hold an element, because a comma is always added: [1] with 2 becomes
  // [1,2], but [] would become [,2].
  list.pop_back();
  return list + "," + item + "]";
}

// `count` members "k0", "k1", ... holding their index, each followed by `then`.
std::string keys_then(std::size_t count, const std::string& then = "") {
  std::string out;
  // Each member ends with a comma, so the text is valid only if `then` goes on with another
  // member. Two keys followed by "a":1} give "k0":0,"k1":1,"a":1} with the opening brace left to
  // the caller.
  for (std::size_t i = 0; i < count; ++i) out += "\"k" + std::to_string(i) + "\":" + std::to_string(i) + ",";
  return out + then;
}

TEST(RequestReading, EveryFieldOfASurfaceTakesWhatTheTreeTakes) {
  // The numbers sit on the edges of their kinds: 18446744073709551615 is the largest unsigned
  // 64-bit integer and the next one up no longer fits, 5e-324 is the smallest positive double, and
  // 1e400 is beyond any double.
  const char* values[] = {
      "null", "true", "false", "\"x\"", "\"\"", "0", "-0", "7", "-3", "1.5", "-0.0", "1e2", "1E+2",
      "2.5e-3", "1e400", "-1e400", "1e-400", "5e-324", "1.7976931348623157e308",
      "18446744073709551615", "18446744073709551616", "-9223372036854775808", "-9223372036854775809",
      "123456789012345678901234567890", "[]", "{}", "[1,2]", "[1,null]", "[[1,2]]", "[[1]]",
      "[[1,2,3]]", "[[\"a\",1]]", "[{}]", "\"\\u00e9\\ud83d\\ude00\"", "\"a\\\"b\\\\c\\/\\b\\f\\n\\r\\t\"",
      "\"caf\xc3\xa9\"", "\"\\u0000\""};
  for (const std::string_view key : {"type", "radius", "thick", "glass", "sd", "isImg", "isSto", "k", "asphereCoeffs",
                                     "coneAngle", "radiusX", "radiusY", "kX", "kY", "oddCoeffs"}) {
    // Here the field is missing altogether. The empty string passed means "drop it", unlike the
    // two quote characters in `values`, which stand for an empty JSON string.
    expect_same(design("[" + with_field(key, "") + "]"));
    for (const char* value : values) {
      // The edited surface comes second, after an unchanged one, so an error that names the
      // element has to count past the first.
      expect_same(design("[" + kPageSurface + "," + with_field(key, value) + "]"));
    }
  }
}

TEST(RequestReading, ListsAndKeysAsTheTreeReadsThem) {
  const std::string s = kPageSurface;
  const std::string small = R"({"thick":1,"glass":"","sd":1})";
  // Limits are tried from both sides, with 10,000 and 10,001 surfaces and with 1,000 and 1,001
  // numbers. The "deep" brackets sit inside the request object, so 254 of them make 255 levels and
  // 255 make 256. Lists that are too long and end in 1e400 show that the text must still be
  // checked after elements stop being kept, because that number makes the whole body invalid.
  const std::string cases[] = {
      "", " \r\n", "{}", design("[]"), design("[" + s + "," + s + "]"),
      design("[" + s + "]", ""),                                   // keys missing after the surfaces
      R"({"fields":[1],"wavelength":1})",                          // no surfaces at all
      design("null"), design("{}"), design("\"s\""), design("[null]"), design("[1]"), design("[[]]"),
      design("[[5,\"\",1,\"Standard\",null]]"),                    // the array form
      design("[" + s + ",[1,\"N-BK7\",2,\"Standard\",10]]"),
      design("[{\"thick\":1,\"thick\":2,\"glass\":\"\",\"sd\":1}]"),  // repeated field: the last counts
      design("[{\"thick\":\"x\",\"thick\":2,\"glass\":\"\",\"sd\":1}]"),
      design("[{\"thick\":2,\"thick\":\"x\",\"glass\":\"\",\"sd\":1}]"),
      design("[{\"Thick\":1,\"glass\":\"\",\"sd\":1}]"),
      design("[{\"thick\":1,\"glass\":\"\",\"sd\":1,\"zz\":{\"a\":[1,{\"b\":null}]},\"\":0}]"),
      design("[{\"thi\\u0063k\":1,\"glass\":\"\",\"sd\":1}]"),     // an escaped key is the same key
      "{\"surfaces\":[" + s + "],\"surfaces\":[" + small + "],\"fields\":[],\"wavelength\":1}",
      "{\"surfaces\":[1],\"surfaces\":[" + small + "],\"fields\":[],\"wavelength\":1}",
      "{\"surfaces\":[" + small + "],\"surfaces\":7,\"fields\":[],\"wavelength\":1}",
      "{\"surfaces\":" + repeated(small, 10'001) + ",\"surfaces\":[],\"fields\":[],\"wavelength\":1}",
      "{\"surfaces\":[],\"wavelength\":2,\"fields\":[1],\"fields\":[2,3],\"wavelength\":3}",
      design(repeated(small, 10'000)), design(repeated(small, 10'001)),
      design(repeated("null", 10'001)), design(repeated("[1,2,3]", 10'001)),
      design("[]", "\"fields\":" + repeated("1", 1'000) + ",\"wavelength\":1"),
      design("[]", "\"fields\":" + repeated("1", 1'001) + ",\"wavelength\":1"),
      design("[]", "\"fields\":" + repeated("1", 1'001) + ",\"wavelength\":null"),
      design("[" + with_field("asphereCoeffs", repeated("1", 1'000)) + "]"),
      design("[" + with_field("asphereCoeffs", repeated("1", 1'001)) + "]"),
      design("[" + with_field("oddCoeffs", repeated("[3,1]", 1'001)) + "]"),
      design("[" + s + "]", "\"fields\":[0],\"wavelength\":0.5876,\"deep\":" +
                                std::string(254, '[') + std::string(254, ']')),
      design("[" + s + "]", "\"fields\":[0],\"wavelength\":0.5876,\"deep\":" +
                                std::string(255, '[') + std::string(255, ']')),
      design("[" + with_field("k", std::string(10'000, '[') + std::string(10'000, ']')) + "]"),
      design(std::string(10'000, '[')),
      "\xef\xbb\xbf" + design("[" + s + "]"),  // a byte-order mark
      // Numbers out of range and lists nested in keys no binding reads.
      design("[{\"thick\":1,\"glass\":\"\",\"sd\":1,\"note\":1e400}]"),
      design("[" + s + "]", "\"fields\":[0],\"wavelength\":1,\"note\":-1e400"),
      design("[{\"thick\":1,\"glass\":\"\",\"sd\":1,\"note\":[[1,[2,[3,{\"a\":[[],[1e400]]}]]]]}]"),
      design("[{\"thick\":1,\"glass\":\"\",\"sd\":1,\"note\":[[1,[2,[3,{\"a\":[[],[1e300]]}]]]]}]"),
      design("[" + s + "]", "\"fields\":[0],\"wavelength\":1,\"note\":[[[0,[1]],{\"b\":[null]}],[]]"),
      design(appended(repeated(small, 10'001), "1e400")),  // too long, and not JSON
      design("[]", "\"fields\":" + appended(repeated("1", 1'001), "1e400") + ",\"wavelength\":1"),
      " \xef\xbb\xbf{}", "\xef\xbb{}",
      // Objects of many members, searched by an index past a few: a key
      // given again keeps its first place and takes its last value.
      "{" + keys_then(3'000, "\"k7\":\"again\",\"k2999\":[1],\"k0\":{\"k0\":1,\"k0\":2}}"),
      "{" + keys_then(15, "\"k3\":null,\"k15\":1,\"k4\":2,\"k16\":3,\"k4\":4}"),
      design("[" + small + "]", keys_then(40, "\"surfaces\":7,\"fields\":[],\"wavelength\":1")),
      "{\"surfaces\":7," + keys_then(40, "\"surfaces\":[" + small + "],\"fields\":[],\"wavelength\":1}"),
      "{\"surfaces\":[1]," + keys_then(40, "\"surfaces\":" + repeated(small, 10'001) + ",\"wavelength\":1}"),
      design("[{\"thick\":1,\"glass\":\"\",\"sd\":1," + keys_then(40, "\"sd\":2}]")),
  };
  // No case states its own verdict: the library's tree supplies it, and some of these bodies are
  // meant to be refused.
  for (const std::string& body : cases) expect_same(body);
}

TEST(RequestReading, MalformedTextIsRefusedAsTheTreeRefusesIt) {
  // A few bodies are well formed, such as the one followed only by blanks, so that a reading which
  // refuses too much also fails. The cases with a NUL byte pass an explicit length, since
  // converting a plain literal would stop at the NUL.
  const std::string cases[] = {
      "[]", "null", "1", "\"x\"", "{", "}", "{\"a\":1} x", "{\"a\":1}}", "\xff", "{\"a\":1,}", "{,}",
      "{\"a\" 1}", "{\"a\":}", "{'a':1}", "{a:1}", "{\"a\":01}", "{\"a\":1.}", "{\"a\":.5}",
      "{\"a\":-}", "{\"a\":+1}", "{\"a\":1e}", "{\"a\":1e+}", "{\"a\":-01}", "{\"a\":0x10}",
      "{\"a\":tru}", "{\"a\":truex}", "{\"a\":nul}", "{\"a\":NaN}", "{\"a\":Infinity}", "{\"a\":[1,]}",
      "{\"a\":[,1]}", "{\"a\":\"\\x\"}", "{\"a\":\"\\u12\"}", "{\"a\":\"\\u12g4\"}",
      "{\"a\":\"\\ud800\"}", "{\"a\":\"\\ud800\\u0041\"}", "{\"a\":\"\\udc00\"}", "{\"a\":\"\\ud800x\"}",
      "{\"a\":\"tab\there\"}", std::string("{\"a\":\"nul\0\"}", 11), "{\"a\":\"\xc0\xaf\"}",
      "{\"a\":\"\xed\xa0\x80\"}", "{\"a\":\"\xf4\x90\x80\x80\"}", "{\"a\":\"\xe2\x82\"}", "{\"a\":\"\x80\"}",
      "{\"a\":\"\xf0\x9f\x98\x80\xe2\x82\xac\xc3\xa9\"}", "{\"a\":\"\\u00e9\\n\xc3\xa9\\\"\xc3\"}",
      "{\"a\":\"\xc3\xa9\\\"\"}", "{\"\xc3\xa9\":1,\"b\":\"\xc3\xa9\\", "{\"a\":1}\xc3\xa9", "{\"a\":1}\t\n ",
      "{\"a\":1}/**/", "{\"a\":1 //\n}", std::string("{\"a\":1}\0", 8), "{\"a\":\"unterminated}",
      "{\"\\u00e9\":{\"\":[true,false,null,-1.25E-3,\"\\/\"]}}",
  };
  for (const std::string& body : cases) expect_same(body);
  // Every cut of a whole request.
  const std::string whole = design("[" + kPageSurface + "," + with_field("type", "\"Conic\"") + "]");
  // Both ends are included: at 0 the body is blank and reads as an empty object, and at the full
  // size it is the uncut request.
  for (std::size_t n = 0; n <= whole.size(); ++n) expect_same(whole.substr(0, n));
}

// Numbers read from text give the library's doubles, in every written form.
TEST(RequestReading, NumbersRoundTripLikeTheLibrary) {
  // A fixed seed lets a failure be repeated.
  std::mt19937_64 random(23);
  std::string fields = "[";
  char text[64];
  for (int i = 0; i < 4'000; ++i) {
    // Random bits taken as a double spread over nearly the whole range of exponents. Infinities
    // and NaN are skipped because JSON has no way to write them.
    double value = std::bit_cast<double>(random());
    if (!std::isfinite(value)) continue;
    // Random bits seldom give numbers of everyday size, so every fourth value is a whole number
    // from -500,000 to 499,999 scaled by a power of two from -20 to 19. As 4 and 5 share no
    // factor, these values pass through each of the five written forms below.
    if (i % 4 == 1) value = std::ldexp(static_cast<double>(random() % 1'000'000) - 500'000.0, static_cast<int>(random() % 40) - 20);
    int length = 0;
    switch (i % 5) {
      // Without a format, to_chars writes the shortest text that reads back as the same double.
      case 0: length = static_cast<int>(std::to_chars(text, text + sizeof text, value).ptr - text); break;
      case 1: length = std::snprintf(text, sizeof text, "%.17g", value); break;
      case 2: length = std::snprintf(text, sizeof text, "%.3e", value); break;
      // Three decimals round the value, so the text usually stands for another double. That does
      // no harm, because both readers are given the same text.
      case 3: length = std::snprintf(text, sizeof text, "%.25g", value); break;
      // A large double written in full can take over 300 digits. The remainder by 1e22 keeps it to
      // 22 digits and a sign, which fits the 64 characters of `text`.
      default: length = std::snprintf(text, sizeof text, "%.0f", std::fmod(value, 1e22)); break;
    }
    fields += (fields.size() > 1 ? "," : "") + std::string(text, static_cast<std::size_t>(length));
  }
  fields += "]";
  // No binding here asks for "x", so these numbers are compared bit by bit as part of the tree.
  expect_same(R"({"x":)" + fields + "}");
  // The same numbers as surface fields.
  const Json numbers = Json::parse(fields);
  std::string surfaces = "[";
  // Numbers are taken in pairs, one for "thick" and one for "sd". The test on i + 1 leaves out an
  // odd last one, and the bound of 2,000 gives at most 1,000 surfaces, well under the limit of
  // 10,000.
  for (std::size_t i = 0; i + 1 < numbers.size() && i < 2'000; i += 2) {
    surfaces += (i ? "," : "") + std::string("{\"thick\":") + numbers[i].dump() + ",\"glass\":\"\",\"sd\":" +
                numbers[i + 1].dump() + "}";
  }
  expect_same(design(surfaces + "]"));
}

// Random edits of a request: whatever the tree makes of them, so does the reading.
TEST(RequestReading, EditedRequestsAgree) {
  const std::string whole = design("[" + kPageSurface + "," + with_field("radius", "-12.25") + "]");
  // The last two bytes are the halves of one UTF-8 character. An edit places one byte at a time,
  // so a half can land alone and break the encoding.
  const char pieces[] = "{}[],:\"\\ -+.eE0123456789tfnulx\xc3\xa9";
  std::mt19937 random(7);
  for (int i = 0; i < 3'000; ++i) {
    std::string body = whole;
    for (int edits = 1 + static_cast<int>(random() % 3); edits > 0; --edits) {
      // The body cannot become empty here, which would make this a division by zero: it starts
      // hundreds of characters long and loses at most three.
      const std::size_t at = random() % body.size();
      // The size of the array includes the literal's closing NUL, which the - 1 leaves out of the
      // draw.
      const char piece = pieces[random() % (sizeof pieces - 1)];
      switch (random() % 3) {
        case 0: body[at] = piece; break;
        case 1: body.insert(body.begin() + static_cast<std::ptrdiff_t>(at), piece); break;
        default: body.erase(at, 1); break;
      }
    }
    expect_same(body);
  }
}

TEST(RequestReading, WriteBytesKeepsItsByteList) {
  // Besides plain bytes, the lists hold a value just past 255, numbers written as -0, 1.0 and 1e0,
  // a nested list, a repeated key and a body cut short.
  for (const std::string body : {R"({"data":[0,255,7],"path":"/x"})", R"({"data":[0,256]})",
                                 R"({"data":[1,-0]})", R"({"data":[1,1.0]})", R"({"data":[1e0]})",
                                 R"({"data":[],"data":[3]})", R"({"data":[1,[2]]})", R"({"data":[1,2)"}) {
    SCOPED_TRACE(body);
    BodyFault fault = BodyFault::none;
    const auto tree = library_tree(body, fault);
    const auto request = read_request(body, BodyForm::byte_data);
    ASSERT_EQ(tree.has_value(), request.has_value());
    if (!tree) continue;
    // Each side becomes one string, either the dumped bytes or the error text. One comparison then
    // also catches the case where one side binds and the other throws.
    std::string expected, got;
    try {
      const auto bytes = ArgReader(*tree, "write_bytes").bytes("data");
      expected = Json(bytes).dump();
    } catch (const BindError& e) {
      expected = e.what();
    }
    try {
      const auto bytes = ArgReader(*request, "write_bytes").bytes("data");
      got = Json(bytes).dump();
    } catch (const BindError& e) {
      got = e.what();
    }
    EXPECT_EQ(got, expected);
  }
}

// A 100 MB design is refused by its length without one element kept, and a
// 100 MB body cut short without building anything.
TEST(RequestReading, HundredMegabytesAreCountedNotKept) {
  const std::string small = R"({"thick":1,"glass":"","sd":1},)";
  std::string body = "{\"surfaces\":[";
  // `small` is 30 characters with its comma, so 104,857,600 / 30 gives 3,495,253 surfaces.
  const std::size_t count = (std::size_t{100} << 20) / small.size();
  body.reserve(count * small.size() + 64);
  for (std::size_t i = 0; i < count; ++i) body += small;
  // The comma after the last surface is overwritten by the bracket that closes the list.
  body.back() = ']';
  body += R"(,"wavelength":0.5})";
  const auto request = read_request(body);
  ASSERT_TRUE(request.has_value());
  // The reading succeeds, but the list is not kept: an empty binary value holds its place in the
  // tree. The number of elements must survive all the same, since the binding's message below
  // names it.
  EXPECT_FALSE(request->surfaces.has_value());
  EXPECT_TRUE(request->tree.at("surfaces").get_binary().empty());
  // The body has no "fields" either, but bind asks for the surfaces first, so their error is the
  // one reported.
  EXPECT_EQ(bind(ArgReader(*request, "paraxial_analysis")).error,
            "invalid args for command 'paraxial_analysis', key 'surfaces': " + std::to_string(count) +
                " elements, at most 10000 allowed");

  // The same length inside one record.
  std::string coefficients(count * small.size() / 2, '0');
  // Zeros stay on the even positions and commas go on the odd ones. The text has 52,428,795
  // characters, an odd number, so it ends on a zero. Its elements number half the length, rounded
  // down, plus one: five characters, 0,0,0, give 5 / 2 + 1 = 3.
  for (std::size_t i = 1; i < coefficients.size(); i += 2) coefficients[i] = ',';
  coefficients.back() = '0';
  const std::string nested = design("[" + with_field("asphereCoeffs", "[" + coefficients + "]") + "]");
  const auto inner = read_request(nested);
  ASSERT_TRUE(inner.has_value());
  EXPECT_EQ(bind(ArgReader(*inner, "paraxial_analysis")).error,
            "invalid args for command 'paraxial_analysis', key 'surfaces': element 0: field 'asphereCoeffs': " +
                std::to_string(coefficients.size() / 2 + 1) + " elements, at most 1000 allowed");

  // The tail from ,"wavelength" on is 18 characters, so cutting 20 also takes the list's closing
  // bracket and the last surface's closing brace. The text then breaks off inside a surface.
  body.resize(body.size() - 20);
  BodyFault fault = BodyFault::none;
  EXPECT_FALSE(read_request(body, BodyForm::plain, &fault).has_value());
  EXPECT_EQ(fault, BodyFault::not_an_object);
}

// The command runs on what the reading gives exactly as on the tree.
TEST(RequestReading, ParaxialAnalysisAnswersAlike) {
  const Command& command = *find_command("paraxial_analysis");
  NullEventSink sink;
  RunControl control;
  CommandContext context{sink, control};
  const std::string lens =
      R"([{"thick":1e10,"glass":"","sd":0,"radius":null},{"radius":61.07,"thick":4,"glass":"N-BK7","sd":12.5,"isSto":true},)"
      R"({"radius":-61.07,"thick":58.2,"glass":"","sd":12.5},{"thick":0,"glass":"","sd":5,"isImg":true}])";
  // The first body is a whole lens, the second the same lens with a string for the wavelength, and
  // the third a single surface listed after the wavelength.
  for (const std::string& body : {R"({"surfaces":)" + lens + R"(,"wavelength":0.5876})",
                                 R"({"surfaces":)" + lens + R"(,"wavelength":"x"})",
                                 R"({"wavelength":0.5876,"surfaces":[)" + kPageSurface + "]}"}) {
    // The lambda is generic because it is called with both the request reading and a plain tree.
    // The prefix keeps a resolved and a rejected reply with equal text apart, and an exception
    // becomes a third kind of answer to compare instead of ending the test.
    const auto answer = [&](const auto& args) {
      try {
        const Reply reply = run_command(command, args, context);
        return (reply.ok ? "resolved " : "rejected ") + reply.text;
      } catch (const std::exception& e) {
        return std::string("threw ") + e.what();
      }
    };
    EXPECT_EQ(answer(*read_arguments(command, body)), answer(Json::parse(body)));
  }
}

}  // namespace
}  // namespace kestrum
