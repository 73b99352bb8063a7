#pragma once
// The argument object of one request, parsed from the request body.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lumic/surface.hpp"
#include "router/json.hpp"

namespace kestrum {

// Deepest nesting of arrays and objects a request body may hold (the outer
// object counts as one level). Deeper text is refused without reading any
// deeper: the tree's own recursive copies would overflow the stack.
inline constexpr std::size_t kMaxJsonNesting = 256;

// Why a body gave no argument object.
enum class BodyFault { none, not_an_object, too_deep, too_large };

// The reason for the invalid-arguments message: "arguments are not a JSON
// object", "nesting deeper than 256 levels" or "arguments too large to read"
// (reading them would take more than the body's size again, plus 16 MiB).
std::string_view body_fault_text(BodyFault fault);

// True when the JSON text opens more than `limit` arrays or objects inside
// one another (brackets inside strings do not count). Reads the text once.
bool nesting_exceeds(std::string_view json_text, std::size_t limit = kMaxJsonNesting);

// Parses a request body into an argument object (empty means {}); none when
// it is not JSON, not an object, nested too deep or too large (`fault`, when
// given, says which).
std::optional<Json> parse_arguments(std::string_view body, BodyFault* fault = nullptr);

// The arguments of one request as the binding reads them: the argument
// object, and what was read from the text without a tree.
struct RequestArgs {
  RequestArgs() = default;
  explicit RequestArgs(Json object) : tree(std::move(object)) {}
  // Arguments built in code, used where they are (they must outlive this).
  static RequestArgs borrowing(const Json& object) {
    RequestArgs args;
    args.borrowed = &object;
    return args;
  }

  // The argument object the keys are bound from.
  const Json& object() const { return borrowed != nullptr ? *borrowed : tree; }

  Json tree = Json::object();
  const Json* borrowed = nullptr;  // when set, the argument object instead of `tree`
  // The "surfaces" list read straight into records (absent from `tree`), with
  // exactly the records read_js_surface gives for each element; or, when an
  // element is refused, the reason for the first one ("element <i>: ...").
  std::optional<std::vector<lumic::JsSurface>> surfaces;
  std::string surfaces_fault;
  // The first element of "data" that is not a byte value, when its bytes
  // were read into `tree` as one byte string.
  std::string bytes_fault;
};

// About the memory the arguments take as read (their tree, strings and
// records), to count them against the memory bound of requests in hand.
std::size_t arguments_bytes(const RequestArgs& args);

// How a command's body is read: plainly, or with its "data" list of byte
// values kept as one byte string (an image export, which as a tree would take
// ten times its size).
enum class BodyForm { plain, byte_data };

// The request of one command, read in one pass over the body by the JSON
// library's parser: refuses what parse_arguments refuses, and binds to the
// same values and messages as the tree would. Nothing is kept that the
// binding cannot read: keys of a surface record that are not its fields, the
// elements of lists longer than their key allows (kept as their length), the
// byte list of `byte_data` (kept as one byte string), the design (kept as
// records).
std::optional<RequestArgs> read_request(std::string_view body, BodyForm form = BodyForm::plain,
                                        BodyFault* fault = nullptr);

}  // namespace kestrum
