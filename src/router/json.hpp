#pragma once
// The router's JSON type: objects keep their keys in insertion order, so a
// record written field by field comes out in its declared order.
#include <nlohmann/json.hpp>
#include <string>

namespace kestrum {

using Json = nlohmann::ordered_json;

// Compact JSON text; non-finite numbers are written as null. Throws
// nlohmann::json::exception when the value cannot be written (bad UTF-8).
std::string write_json(const Json& value);

}  // namespace kestrum
