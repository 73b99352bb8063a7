#include "router/request_body.hpp"

#include <cstdint>
#include <functional>
#include <vector>

namespace kestrum {
namespace {

bool is_blank(std::string_view body) {
  return body.find_first_not_of(" \t\r\n") == std::string_view::npos;
}

std::optional<Json> refuse(BodyFault* fault, BodyFault why) {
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

std::optional<Json> parse_arguments(std::string_view body, BodyFault* fault) {
  if (fault != nullptr) *fault = BodyFault::none;
  if (is_blank(body)) return Json::object();
  if (nesting_exceeds(body)) return refuse(fault, BodyFault::too_deep);
  Json args = Json::parse(body, nullptr, /*allow_exceptions=*/false);
  if (!args.is_object()) return refuse(fault, BodyFault::not_an_object);
  return args;
}

namespace {

// Collects the elements of the top-level "data" array as bytes while parsing,
// dropping them from the tree; the emptied array becomes a byte string.
class ByteListCollector {
 public:
  bool operator()(int depth, Json::parse_event_t event, Json& parsed) {
    using Event = Json::parse_event_t;
    if (depth == 1 && event == Event::key) {
      next_is_data_ = parsed == "data";
      return true;
    }
    if (depth == 1 && event == Event::array_start && next_is_data_) {
      inside_ = true;
      next_is_data_ = false;
      return true;
    }
    if (inside_ && depth == 1 && event == Event::array_end) {
      inside_ = false;
      if (usable_) parsed = Json::binary(std::move(bytes_));
      return true;
    }
    if (inside_ && depth == 2 && event == Event::value) {
      if (parsed.is_number_unsigned() && parsed.get<std::uint64_t>() <= 255) {
        bytes_.push_back(static_cast<std::uint8_t>(parsed.get<std::uint64_t>()));
        return false;  // kept in `bytes_`, not in the tree
      }
      usable_ = false;
      return true;
    }
    if (inside_ && depth >= 2) usable_ = false;  // nested arrays or objects
    if (depth == 1 && event == Event::value) next_is_data_ = false;
    return true;
  }

  bool usable() const { return usable_; }

 private:
  bool next_is_data_ = false;
  bool inside_ = false;
  bool usable_ = true;
  std::vector<std::uint8_t> bytes_;
};

}  // namespace

std::optional<Json> parse_arguments_for(std::string_view command, std::string_view body,
                                        BodyFault* fault) {
  if (command != "write_bytes") return parse_arguments(body, fault);
  if (fault != nullptr) *fault = BodyFault::none;
  if (is_blank(body)) return Json::object();
  if (nesting_exceeds(body)) return refuse(fault, BodyFault::too_deep);
  ByteListCollector collector;
  Json args = Json::parse(body, std::ref(collector), /*allow_exceptions=*/false);
  if (!collector.usable()) return parse_arguments(body, fault);  // exact messages need every element
  if (!args.is_object()) return refuse(fault, BodyFault::not_an_object);
  return args;
}

}  // namespace kestrum
