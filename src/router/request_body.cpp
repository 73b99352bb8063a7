#include "router/request_body.hpp"

#include <algorithm>
#include <limits>
#include <memory>
#include <utility>

#include "router/args.hpp"
#include "router/member_index.hpp"
#include "router/surface_json.hpp"

namespace kestrum {
namespace {

bool is_blank(std::string_view body) {
  return body.find_first_not_of(" \t\r\n") == std::string_view::npos;
}

// What the reading keeps of a request besides the plain tree.
struct Reading {
  bool byte_list = false;        // "data" kept as one byte string
  bool surface_records = false;  // "surfaces" read into records, element by element
  bool long_lists = false;       // lists past their key's limit kept as their length
};

// Memory the reading may take beyond the body: its size again, and room for
// the largest designs and optimisations a small body may describe. (What is
// charged falls short of what the heap hands out; the server also holds the
// body: the whole stays within four times the body.)
std::size_t memory_budget(std::size_t body_size) { return body_size + (std::size_t{16} << 20); }

// What the heap holds for a text of this capacity beyond its own record.
std::size_t heap_of(const std::string& text) { return text.capacity() > 15 ? text.capacity() + 17 : 0; }

constexpr std::size_t kNode = 96;  // a string, list or object record of a value, with the heap's own due
constexpr std::size_t kNoLimit = std::numeric_limits<std::size_t>::max();
constexpr std::size_t kTakenText = 4096;

// The JSON library's parser drives this reader event by event (its SAX
// interface), so the library's rules alone decide what is valid JSON and
// what number a text is. The reader builds the argument object as the
// library's tree would be built, but keeps nothing the binding cannot read:
// keys of a surface record that are not its fields, lists past their limit
// (counted only), a byte list's elements (bytes), the surfaces (records).
class RequestReader {
 public:
  RequestReader(const Reading& how, std::size_t budget, RequestArgs& out)
      : how_(how), budget_(budget), out_(out) {}

  enum class Stop { none, too_deep };
  Stop stop() const { return stop_; }
  bool object_read() const { return root_is_object_; }
  bool over_budget() const { return over_budget_; }

  // ---- the library's SAX interface ----
  bool null() { return scalar(Json(nullptr)); }
  bool boolean(bool value) { return scalar(Json(value)); }
  bool number_integer(Json::number_integer_t value) { return scalar(Json(value)); }
  bool number_unsigned(Json::number_unsigned_t value) { return scalar(Json(value)); }
  bool number_float(Json::number_float_t value, const std::string&) { return scalar(Json(value)); }
  bool string(std::string& value) {
    // Counted on its size, which the body's own size bounds: whether a text
    // fits never hangs on how the parser happened to grow its buffer.
    if (wanted()) charge(kNode + value.size());
    // A long text is taken from the parser; a short one copied, so that the
    // parser keeps its buffer for the next.
    return scalar(value.size() > kTakenText ? Json(std::move(value)) : Json(value));
  }
  bool binary(Json::binary_t&) { return true; }  // never given for JSON text
  bool start_object(std::size_t) { return open(Json::value_t::object); }
  bool start_array(std::size_t) { return open(Json::value_t::array); }
  bool end_object() { return close(); }
  bool end_array() { return close(); }
  bool key(std::string& name);
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) { return false; }

 private:
  enum class Role {
    kept,       // built as the tree would be
    skipped,    // read, nothing kept
    counted,    // a list kept up to its limit, then only counted
    surfaces,   // the design: every element read into a record
    record,     // one surface in object form: only its fields kept
    bytes,      // a byte list
  };

  struct Open {
    Json* value = nullptr;  // the list or object being filled (null: not kept)
    Role role = Role::kept;
    std::size_t count = 0;  // elements read
    std::size_t limit = kNoLimit;
    Json* slot = nullptr;   // an object's: where the current member's value goes
    std::string key;        // an object's: the current member's key
    std::unique_ptr<MemberIndex> members;  // a kept object's, once it has a member
  };

  bool at_top() const { return stack_.size() == 1; }
  bool wanted() const { return !over_budget_ && !stack_.empty() && place_open(); }
  bool place_open() const;
  Json* place(Json value);
  bool scalar(Json value);
  bool open(Json::value_t kind);
  bool close();
  void pass_over(const Json& value);
  void completed();  // a value of the innermost open list or object is read whole
  void charge(std::size_t bytes);
  // Charges what a full list is about to grow by, before it grows; false
  // when that is over the budget.
  template <class List>
  bool make_room(const List& list) {
    if (list.size() == list.capacity()) charge(std::max<std::size_t>(1, list.capacity()) * sizeof(list[0]) + 16);
    return !over_budget_;
  }
  void byte_element(const Json& value);

  const Reading& how_;
  const std::size_t budget_;
  RequestArgs& out_;
  std::vector<Open> stack_;
  Stop stop_ = Stop::none;
  bool root_seen_ = false;
  bool root_is_object_ = false;
  bool over_budget_ = false;
  std::size_t used_ = 0;
  // The surface being read, and what had been used before it.
  Json element_;
  std::size_t used_before_element_ = 0;
  std::vector<std::uint8_t> bytes_;
};

void RequestReader::charge(std::size_t bytes) {
  used_ += bytes;
  if (used_ <= budget_) return;
  // From here on the text is only checked: nothing more is kept.
  over_budget_ = true;
  element_ = Json();
  bytes_ = {};
}

// Whether the innermost open list or object keeps its next value.
bool RequestReader::place_open() const {
  const Open& top = stack_.back();
  switch (top.role) {
    case Role::kept:
    case Role::record: return top.value != nullptr && (top.value->is_array() || top.slot != nullptr);
    case Role::counted: return top.value != nullptr && top.count < top.limit;
    case Role::surfaces: return out_.surfaces_fault.empty() && top.count < top.limit;
    case Role::skipped:
    case Role::bytes: return false;
  }
  return false;
}

// Stores the next value of the innermost open list or object; null when it is not kept.
Json* RequestReader::place(Json value) {
  Open& top = stack_.back();
  ++top.count;
  if (top.role == Role::surfaces) {
    element_ = std::move(value);
    return &element_;
  }
  if (top.value->is_object()) {
    *top.slot = std::move(value);
    return top.slot;
  }
  auto& list = top.value->get_ref<Json::array_t&>();
  if (!make_room(list)) return nullptr;
  list.push_back(std::move(value));
  return &list.back();
}

bool RequestReader::scalar(Json value) {
  if (!root_seen_) {
    root_seen_ = true;  // JSON, but not an object: only checked from here on
    return true;
  }
  if (stack_.empty()) return true;
  if (!wanted()) {
    pass_over(value);
    return true;
  }
  if (stack_.back().role == Role::surfaces) used_before_element_ = used_;
  place(std::move(value));
  completed();
  return true;
}

// A value of the innermost open list or object that is not kept: counted,
// or judged as an element of a byte list.
void RequestReader::pass_over(const Json& value) {
  Open& top = stack_.back();
  if (top.role == Role::bytes) {
    byte_element(value);
    return;
  }
  if (top.role != Role::counted && top.role != Role::surfaces) return;
  ++top.count;
  if (top.role == Role::surfaces && top.count > top.limit) out_.surfaces.reset();
}

bool RequestReader::key(std::string& name) {
  Open& top = stack_.back();
  top.key.assign(name);  // copied: the parser keeps its buffer for the next key
  top.slot = nullptr;
  if (top.value == nullptr || over_budget_) return true;
  if (top.role == Role::record && !jssurface_field_id(top.key)) return true;  // not a field: skipped unread
  if (at_top()) {
    // A key given twice keeps its last value: what was read for it goes.
    if (how_.surface_records && top.key == "surfaces") {
      out_.surfaces.reset();
      out_.surfaces_fault.clear();
    }
    if (how_.byte_list && top.key == "data") out_.bytes_fault.clear();
  }
  charge(heap_of(top.key) + MemberIndex::kBytesPerMember);
  if (!make_room(top.value->get_ref<Json::object_t&>())) return true;
  if (!top.members) top.members = std::make_unique<MemberIndex>(*top.value);
  top.slot = &top.members->slot(top.key);
  return true;
}

bool RequestReader::open(Json::value_t kind) {
  if (stack_.size() >= kMaxJsonNesting) {
    stop_ = Stop::too_deep;
    return false;
  }
  Open frame;
  if (!root_seen_) {
    root_seen_ = true;
    root_is_object_ = kind == Json::value_t::object;
    if (root_is_object_) frame.value = &out_.tree;
    stack_.push_back(std::move(frame));
    return true;
  }
  Open& parent = stack_.back();
  const bool top_member = at_top() && kind == Json::value_t::array && parent.value != nullptr && !over_budget_;
  const std::string& key = parent.key;
  if (top_member && how_.surface_records && key == "surfaces") {
    // Read into records, not into the tree: the member stays null until the
    // argument object is complete (removing it here would cost a walk over
    // every key each time the key is given).
    frame.role = Role::surfaces;
    frame.limit = *list_limit(key);
    out_.surfaces.emplace();
  } else if (top_member && how_.byte_list && key == "data") {
    frame.role = Role::bytes;
    frame.value = parent.slot;
    bytes_.clear();
  } else if (!wanted()) {
    pass_over(Json(kind));
    frame.role = Role::skipped;
  } else {
    const bool in_design = parent.role == Role::surfaces;
    if (in_design) used_before_element_ = used_;
    charge(kNode);
    if (!over_budget_) frame.value = place(Json(kind));
    if (frame.value == nullptr) frame.role = Role::skipped;
    if (in_design && frame.value != nullptr && kind == Json::value_t::object) {
      frame.role = Role::record;
      frame.value->get_ref<Json::object_t&>().reserve(kJsSurfaceFieldCount);
      charge(kJsSurfaceFieldCount * sizeof(Json::object_t::value_type));
    }
    const bool limited_place = how_.long_lists && (at_top() || parent.role == Role::record);
    if (kind == Json::value_t::array && limited_place) {
      if (const auto limit = list_limit(key)) {
        frame.role = Role::counted;
        frame.limit = *limit;
      }
    }
  }
  stack_.push_back(std::move(frame));
  return true;
}

bool RequestReader::close() {
  Open frame = std::move(stack_.back());
  stack_.pop_back();
  if (stack_.empty() && frame.value == &out_.tree && out_.surfaces) out_.tree.erase("surfaces");
  if (over_budget_ || stack_.empty()) return true;
  switch (frame.role) {
    case Role::counted:
      if (frame.count > frame.limit && frame.value != nullptr) *frame.value = long_list(frame.count);
      break;
    case Role::surfaces:
      if (frame.count > frame.limit) {
        out_.surfaces.reset();
        out_.surfaces_fault.clear();
        *stack_.back().slot = long_list(frame.count);
      }
      return true;
    case Role::bytes:
      if (frame.value != nullptr) *frame.value = Json::binary(std::move(bytes_));
      bytes_ = {};
      return true;
    case Role::skipped: return true;
    case Role::kept:
    case Role::record: break;
  }
  completed();
  return true;
}

void RequestReader::completed() {
  Open& top = stack_.back();
  if (top.role != Role::surfaces || over_budget_) return;
  // One element of the design, read whole: its record replaces it.
  auto& records = *out_.surfaces;
  const std::size_t index = records.size();
  try {
    lumic::JsSurface record = read_js_surface(element_);
    used_ = used_before_element_;
    charge(record.asphereCoeffs.capacity() * sizeof(double) + record.oddCoeffs.capacity() * 16 +
           heap_of(record.type) + heap_of(record.glass));
    if (make_room(records)) records.push_back(std::move(record));
  } catch (const RecordError& e) {
    used_ = used_before_element_;
    out_.surfaces_fault = "element " + std::to_string(index) + ": " + e.what();
  }
  element_ = Json();
}

// One element of a byte list: kept as a byte, or the list's first fault.
void RequestReader::byte_element(const Json& value) {
  Open& top = stack_.back();
  const std::size_t index = top.count++;
  if (!out_.bytes_fault.empty() || over_budget_) return;
  const bool integer = value.is_number_integer();
  if (integer && value.get<std::int64_t>() >= 0 && value.get<std::uint64_t>() <= 255) {
    if (make_room(bytes_)) bytes_.push_back(static_cast<std::uint8_t>(value.get<std::uint64_t>()));
    return;
  }
  out_.bytes_fault = byte_fault(index, value);
  bytes_ = {};
}

RequestReader::Stop read_into(std::string_view body, const Reading& how, RequestArgs& out,
                              bool& valid, bool& object, bool& too_large) {
  RequestReader reader(how, memory_budget(body.size()), out);
  valid = Json::sax_parse(body.begin(), body.end(), &reader);
  object = reader.object_read();
  too_large = reader.over_budget();
  return reader.stop();
}

std::optional<RequestArgs> refuse(BodyFault* fault, BodyFault why) {
  if (fault != nullptr) *fault = why;
  return std::nullopt;
}

std::optional<RequestArgs> read_body(std::string_view body, const Reading& how, BodyFault* fault) {
  if (fault != nullptr) *fault = BodyFault::none;
  if (is_blank(body)) return RequestArgs{};
  RequestArgs args;
  bool valid = false, object = false, too_large = false;
  if (read_into(body, how, args, valid, object, too_large) == RequestReader::Stop::too_deep) {
    return refuse(fault, BodyFault::too_deep);
  }
  // Text that is not JSON is measured whole, as the depth is checked before
  // anything else is.
  if (!valid) return refuse(fault, nesting_exceeds(body) ? BodyFault::too_deep : BodyFault::not_an_object);
  if (!object) return refuse(fault, BodyFault::not_an_object);
  if (too_large) return refuse(fault, BodyFault::too_large);
  return args;
}

}  // namespace

std::string_view body_fault_text(BodyFault fault) {
  switch (fault) {
    case BodyFault::too_deep: return "nesting deeper than 256 levels";
    case BodyFault::too_large: return "arguments too large to read";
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
  auto args = read_body(body, Reading{}, fault);
  if (!args) return std::nullopt;
  return std::move(args->tree);
}

std::optional<RequestArgs> read_request(std::string_view body, BodyForm form, BodyFault* fault) {
  Reading how;
  how.byte_list = form == BodyForm::byte_data;
  how.surface_records = true;
  how.long_lists = true;
  return read_body(body, how, fault);
}

namespace {

std::size_t tree_bytes(const Json& value) {
  std::size_t bytes = sizeof(Json);
  if (value.is_string()) {
    bytes += value.get_ref<const std::string&>().capacity();
  } else if (value.is_binary()) {
    bytes += value.get_binary().capacity();
  } else if (value.is_array()) {
    for (const Json& element : value) bytes += tree_bytes(element);
  } else if (value.is_object()) {
    for (const auto& [key, element] : value.get_ref<const Json::object_t&>()) {
      bytes += sizeof(std::string) + key.capacity() + tree_bytes(element);
    }
  }
  return bytes;
}

}  // namespace

std::size_t arguments_bytes(const RequestArgs& args) {
  std::size_t bytes = sizeof(RequestArgs) + tree_bytes(args.tree);
  if (args.surfaces) {
    bytes += args.surfaces->capacity() * sizeof(lumic::JsSurface);
    for (const lumic::JsSurface& surface : *args.surfaces) bytes += surface.type.capacity() + surface.glass.capacity();
  }
  return bytes;
}

}  // namespace kestrum
