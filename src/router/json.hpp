#pragma once
// The router's JSON type: objects keep their keys in insertion order, so a
// record written field by field comes out in its declared order.
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace kestrum {

using Json = nlohmann::ordered_json;

// Compact JSON text; non-finite numbers are written as null. Throws
// nlohmann::json::exception when the value cannot be written (bad UTF-8).
std::string write_json(const Json& value);

// A list written element by element into an array sized once; `write` turns
// one element into JSON (plain numbers and flags need none).
template <class T, class Write>
Json json_list(const std::vector<T>& items, Write write) {
  Json out = Json::array();
  out.get_ref<Json::array_t&>().reserve(items.size());
  for (const T& item : items) out.push_back(write(item));
  return out;
}

template <class T>
Json json_list(const std::vector<T>& items) {
  return json_list(items, [](const T& item) { return Json(item); });
}

}  // namespace kestrum
