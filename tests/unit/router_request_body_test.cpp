// Request bodies: what counts as an argument object, and the byte-list fast
// path of write_bytes giving the same bindings and messages as the plain parse.
#include <gtest/gtest.h>

#include "router/args.hpp"
#include "router/command.hpp"
#include "router/request_body.hpp"

namespace kestrum {
namespace router_request_body_test {

TEST(RequestBody, ObjectsOnly) {
  EXPECT_EQ(parse_arguments(""), Json::object());
  EXPECT_EQ(parse_arguments(" \r\n"), Json::object());
  EXPECT_EQ(parse_arguments(R"({"a":1})"), Json::parse(R"({"a":1})"));
  for (const char* body : {"[]", "null", "1", "\"x\"", "{", "{\"a\":1} x", "\xff"}) {
    EXPECT_EQ(parse_arguments(body), std::nullopt) << body;
    EXPECT_FALSE(read_request(body, BodyForm::byte_data).has_value()) << body;
  }
}

std::string nested(std::size_t depth) {
  return "{\"zz\":" + std::string(depth - 1, '[') + std::string(depth - 1, ']') + ",\"path\":\"/x\"}";
}

// Nesting is counted before any tree is built, the outer object as level 1;
// brackets inside strings, escaped quotes included, do not count.
TEST(RequestBody, NestingDeeperThan256LevelsIsRefusedBeforeParsing) {
  struct Case {
    std::string body;
    bool too_deep;
  };
  const Case cases[] = {
      {nested(256), false},
      {nested(257), true},
      {nested(1'000'000), true},
      {"{\"s\":\"" + std::string(1000, '[') + "\"}", false},
      {"{\"s\":\"\\\"" + std::string(1000, '[') + "\"}", false},          // \" inside the string
      {"{\"s\":\"\\\\\"," + std::string(300, '[') + "}", true},          // \\ ends it: brackets count
      {std::string(300, ']') + std::string(256, '['), false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(nesting_exceeds(c.body), c.too_deep) << c.body.substr(0, 40);
    for (const char* command : {"read_file", "write_bytes"}) {
      BodyFault fault = BodyFault::none;
      const auto args = read_arguments(*find_command(command), c.body, &fault);
      if (c.too_deep) {
        EXPECT_FALSE(args.has_value());
        EXPECT_EQ(fault, BodyFault::too_deep);
        EXPECT_EQ(body_fault_text(fault), "nesting deeper than 256 levels");
      } else {
        EXPECT_NE(fault, BodyFault::too_deep);
      }
    }
  }
  EXPECT_EQ(parse_arguments(nested(256))->at("path"), "/x");
}

std::string bind_bytes(std::string_view body, std::vector<std::uint8_t>& out) {
  const auto args = read_request(body, BodyForm::byte_data);
  if (!args) return "not an object";
  try {
    const ArgReader reader(*args, "write_bytes");
    out = reader.bytes("data");
    return "ok";
  } catch (const BindError& e) {
    return e.what();
  }
}

TEST(RequestBody, WriteBytesFastPathBindsLikeThePlainParse) {
  std::vector<std::uint8_t> bytes;
  EXPECT_EQ(bind_bytes(R"({"path":"/x","data":[0,1,255,7]})", bytes), "ok");
  EXPECT_EQ(bytes, (std::vector<std::uint8_t>{0, 1, 255, 7}));
  EXPECT_TRUE(read_request(R"({"data":[1,2]})", BodyForm::byte_data)->tree.at("data").is_binary());
  EXPECT_EQ(bind_bytes(R"({"data":[]})", bytes), "ok");
  EXPECT_TRUE(bytes.empty());
  // A nested "data" key is not the argument: left as it is.
  EXPECT_TRUE(read_request(R"({"x":{"data":[1]},"data":[2]})", BodyForm::byte_data)->tree.at("x").at("data").is_array());

  const std::string head = "invalid args for command 'write_bytes', key 'data': ";
  struct Case {
    const char* body;
    std::string message;
  };
  const Case refused[] = {
      {R"({"data":[1,256]})", head + "element 1: invalid value 256, expected a byte value 0 to 255"},
      {R"({"data":[1,-1]})", head + "element 1: invalid value -1, expected a byte value 0 to 255"},
      {R"({"data":[1,2,1.5]})", head + "element 2: expected a byte value 0 to 255, found 1.5"},
      {R"({"data":[null]})", head + "element 0: expected a byte value 0 to 255, found null"},
      {R"({"data":[1,[2]]})", head + "element 1: expected a byte value 0 to 255, found an array"},
      {R"({"data":"AQI="})", head + "expected an array, found a string"},
      {R"({"path":"/x"})", head + "missing required key"},
  };
  for (const Case& c : refused) EXPECT_EQ(bind_bytes(c.body, bytes), c.message) << c.body;
  // The command's record says how its body is read: other commands keep
  // their lists as plain arrays.
  for (const Command& command : command_table()) {
    const auto args = read_arguments(command, R"({"data":[1,2]})");
    EXPECT_EQ(args->tree.at("data").is_binary(), command.name == "write_bytes") << command.name;
  }
}

// The memory counted for read arguments: at least what their strings and
// values take (worked out from the sizes of the parts), and within a small
// factor of it.
TEST(RequestBody, ArgumentsAreCountedAtLeastAtWhatTheirPartsTake) {
  const std::size_t text = std::size_t{1} << 20;
  struct Case {
    std::string name;
    Json object;
    std::size_t at_least;
  };
  const Case cases[] = {
      {"empty", Json::object(), sizeof(Json)},
      {"one long text", Json{{"content", std::string(text, 'x')}}, text},
      {"a list of numbers", Json{{"values", std::vector<double>(10'000, 1.5)}}, 10'000 * sizeof(Json)},
      {"nested objects", Json{{"a", Json{{"b", Json{{"c", std::string(1000, 'y')}}}}}}, 1000 + 3 * sizeof(Json)},
  };
  for (const Case& c : cases) {
    const std::size_t counted = arguments_bytes(RequestArgs(c.object));
    EXPECT_GE(counted, c.at_least) << c.name;
    EXPECT_LE(counted, 2 * c.at_least + 4096) << c.name;
  }
  // Surfaces read straight into records count too.
  RequestArgs with_surfaces;
  with_surfaces.surfaces = std::vector<lumic::JsSurface>(100);
  EXPECT_GE(arguments_bytes(with_surfaces), 100 * sizeof(lumic::JsSurface));
}

}  // namespace
}  // namespace kestrum
