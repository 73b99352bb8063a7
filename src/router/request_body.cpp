#include "router/request_body.hpp"

#include <cstdint>
#include <functional>
#include <vector>

namespace kestrum {

std::optional<Json> parse_arguments(std::string_view body) {
  if (body.find_first_not_of(" \t\r\n") == std::string_view::npos) return Json::object();
  Json args = Json::parse(body, nullptr, /*allow_exceptions=*/false);
  if (!args.is_object()) return std::nullopt;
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

std::optional<Json> parse_arguments_for(std::string_view command, std::string_view body) {
  if (command != "write_bytes") return parse_arguments(body);
  if (body.find_first_not_of(" \t\r\n") == std::string_view::npos) return Json::object();
  ByteListCollector collector;
  Json args = Json::parse(body, std::ref(collector), /*allow_exceptions=*/false);
  if (!collector.usable()) return parse_arguments(body);  // exact messages need every element
  if (!args.is_object()) return std::nullopt;
  return args;
}

}  // namespace kestrum
