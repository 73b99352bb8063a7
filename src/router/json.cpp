#include "router/json.hpp"

namespace kestrum {

std::string write_json(const Json& value) {
  // nlohmann writes floats in the shortest round-trip form, always with a
  // fraction or exponent, and non-finite floats as null.
  return value.dump();
}

}  // namespace kestrum
