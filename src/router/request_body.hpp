#pragma once
// The argument object of one request, parsed from the request body.
#include <optional>
#include <string_view>

#include "router/json.hpp"

namespace kestrum {

// Parses a request body into an argument object (empty means {}); none when
// it is not JSON or not an object.
std::optional<Json> parse_arguments(std::string_view body);

// The same for one command: the byte list of `write_bytes` ("data", often
// millions of elements) is kept as one byte string instead of a JSON value per
// byte, when every element is a byte value; otherwise it is parsed as usual so
// the binding reports the offending element.
std::optional<Json> parse_arguments_for(std::string_view command, std::string_view body);

}  // namespace kestrum
