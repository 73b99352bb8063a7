#include "router/request_body.hpp"

#include "router/request_text.hpp"

namespace kestrum {
namespace {

bool is_blank(std::string_view body) {
  return body.find_first_not_of(" \t\r\n") == std::string_view::npos;
}

std::optional<RequestArgs> refuse(BodyFault* fault, BodyFault why) {
  if (fault != nullptr) *fault = why;
  return std::nullopt;
}

}  // namespace

std::string_view body_fault_text(BodyFault fault) {
  switch (fault) {
    case BodyFault::too_deep: return "nesting deeper than 256 levels";
    case BodyFault::not_an_object:
    case BodyFault::none: break;
  }
  return "arguments are not a JSON object";
}

bool nesting_exceeds(std::string_view json_text, std::size_t limit) {
  const char* p = json_text.data();
  const char* const end = p + json_text.size();
  std::size_t depth = 0;
  while (p < end) {
    const char c = *p++;
    if (c == '"') {
      // Skip the string; a backslash escapes the byte after it.
      while (p < end) {
        const char s = *p++;
        if (s == '"') break;
        if (s == '\\' && p < end) ++p;
      }
    } else if (c == '[' || c == '{') {
      if (++depth > limit) return true;
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  return false;
}

namespace {

// Reads the body in one pass; what that reading leaves open the library's
// parser decides, building the whole tree.
std::optional<RequestArgs> read_body(std::string_view body, const TextReading& how,
                                     BodyFault* fault) {
  if (fault != nullptr) *fault = BodyFault::none;
  if (is_blank(body)) return RequestArgs{};
  RequestArgs args;
  // The reading stops at the first level deeper than allowed, so a body it
  // reads whole is never too deep; any other body is measured first.
  const TextVerdict verdict = read_request_text(body, how, args);
  if (verdict == TextVerdict::read) return args;
  if (nesting_exceeds(body)) return refuse(fault, BodyFault::too_deep);
  if (verdict == TextVerdict::not_an_object) return refuse(fault, BodyFault::not_an_object);
  if (how.surface_records) {
    // A record the fast reading left to the tree: the tree read in one pass
    // too, still without the elements of lists too long to be bound.
    TextReading as_tree = how;
    as_tree.surface_records = false;
    if (read_request_text(body, as_tree, args) == TextVerdict::read) return args;
  }
  Json tree = Json::parse(body, nullptr, /*allow_exceptions=*/false);
  if (!tree.is_object()) return refuse(fault, BodyFault::not_an_object);
  return RequestArgs(std::move(tree));
}

std::optional<Json> tree_of(std::optional<RequestArgs> args) {
  if (!args) return std::nullopt;
  return std::move(args->tree);
}

}  // namespace

std::optional<Json> parse_arguments(std::string_view body, BodyFault* fault) {
  return tree_of(read_body(body, TextReading{}, fault));
}

std::optional<Json> parse_arguments_for(std::string_view command, std::string_view body,
                                        BodyFault* fault) {
  TextReading how;
  how.byte_list = command == "write_bytes";
  return tree_of(read_body(body, how, fault));
}

std::optional<RequestArgs> read_request(std::string_view command, std::string_view body,
                                        BodyFault* fault) {
  TextReading how;
  how.byte_list = command == "write_bytes";
  how.surface_records = true;
  how.long_lists = true;
  return read_body(body, how, fault);
}

}  // namespace kestrum
