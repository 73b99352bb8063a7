#include "router/request_text.hpp"

#include <array>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <optional>

#include "router/args.hpp"
#include "router/surface_json.hpp"

namespace kestrum {
namespace {

// Why reading stopped early: the text is not JSON, or the library must decide.
enum class Stop { malformed, unsure };

// Bytes a string holds as they are: printable ASCII other than '"' and '\'.
constexpr std::array<bool, 256> kPlain = [] {
  std::array<bool, 256> plain{};
  for (int c = 0x20; c < 0x80; ++c) plain[static_cast<std::size_t>(c)] = c != '"' && c != '\\';
  return plain;
}();

bool is_digit(char c) { return c >= '0' && c <= '9'; }

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

void append_utf8(std::string& out, std::uint32_t code) {
  if (code < 0x80) {
    out += static_cast<char>(code);
  } else if (code < 0x800) {
    out += static_cast<char>(0xC0 | (code >> 6));
    out += static_cast<char>(0x80 | (code & 0x3F));
  } else if (code < 0x10000) {
    out += static_cast<char>(0xE0 | (code >> 12));
    out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (code & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (code >> 18));
    out += static_cast<char>(0x80 | ((code >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (code & 0x3F));
  }
}

// A number's text as the grammar accepts it; `integer` when it has neither
// a fraction nor an exponent.
struct NumberText {
  const char* begin;
  const char* end;
  bool integer;
};

class Reader {
 public:
  explicit Reader(std::string_view text) : p_(text.data()), end_(text.data() + text.size()) {}

  void arguments(const TextReading& how, RequestArgs& out);

 private:
  [[noreturn]] static void malformed() { throw Stop::malformed; }
  [[noreturn]] static void unsure() { throw Stop::unsure; }

  // Skips blanks; the next byte, or '\0' at the end (a '\0' byte is refused
  // wherever a token is expected, so the two need no telling apart).
  char next() {
    while (p_ < end_ && (*p_ == ' ' || *p_ == '\t' || *p_ == '\n' || *p_ == '\r')) ++p_;
    return p_ < end_ ? *p_ : '\0';
  }
  bool take(char c) {
    if (next() != c) return false;
    ++p_;
    return true;
  }
  void expect(char c) {
    if (!take(c)) malformed();
  }
  static unsigned deeper(unsigned depth) {
    if (depth >= kMaxJsonNesting) unsure();  // too deep: nesting_exceeds then refuses it
    return depth + 1;
  }

  void string(std::string& out);
  void escape(std::string& out);
  std::uint32_t hex4();
  void library_string(const char* open, std::string& out);
  void literal(std::string_view word);
  NumberText number();
  Json number_json(const NumberText& text);

  // Walks the object or array at the reader (one level deeper than `depth`),
  // calling `member(key, inner)` or `element(inner)` for each.
  template <class Member>
  void members(unsigned depth, Member&& member);
  template <class Element>
  void elements(unsigned depth, Element&& element);

  Json value(unsigned depth);
  void skip(unsigned depth);
  std::size_t count_elements(unsigned depth);
  bool byte_list(unsigned depth, std::vector<std::uint8_t>& bytes);
  std::optional<std::vector<lumic::JsSurface>> surface_records(std::size_t limit, std::size_t& count,
                                                               unsigned depth);
  lumic::JsSurface surface(unsigned depth);
  Json surfaces_tree(unsigned depth);
  std::optional<std::size_t> long_length(std::string_view key, unsigned depth);
  void top_level_value(const std::string& key, const TextReading& how, RequestArgs& out);

  const char* p_;
  const char* const end_;
  std::string scratch_;  // strings read only to be checked
};

// ---- tokens -------------------------------------------------------------------

void Reader::string(std::string& out) {
  const char* const open = p_;
  ++p_;
  out.clear();
  for (;;) {
    const char* run = p_;
    while (p_ < end_ && kPlain[static_cast<unsigned char>(*p_)]) ++p_;
    out.append(run, p_);
    if (p_ == end_) malformed();
    const auto c = static_cast<unsigned char>(*p_);
    if (c == '"') {
      ++p_;
      return;
    }
    if (c == '\\') {
      escape(out);
    } else if (c < 0x20) {
      malformed();  // control characters must be escaped
    } else {
      return library_string(open, out);
    }
  }
}

void Reader::escape(std::string& out) {
  ++p_;  // the backslash
  if (p_ == end_) malformed();
  switch (*p_++) {
    case '"': out += '"'; break;
    case '\\': out += '\\'; break;
    case '/': out += '/'; break;
    case 'b': out += '\b'; break;
    case 'f': out += '\f'; break;
    case 'n': out += '\n'; break;
    case 'r': out += '\r'; break;
    case 't': out += '\t'; break;
    case 'u': {
      std::uint32_t code = hex4();
      if (code >= 0xD800 && code <= 0xDBFF) {
        // A high surrogate must be followed by an escaped low one.
        if (end_ - p_ < 2 || p_[0] != '\\' || p_[1] != 'u') malformed();
        p_ += 2;
        const std::uint32_t low = hex4();
        if (low < 0xDC00 || low > 0xDFFF) malformed();
        code = 0x10000 + ((code - 0xD800) << 10) + (low - 0xDC00);
      } else if (code >= 0xDC00 && code <= 0xDFFF) {
        malformed();
      }
      append_utf8(out, code);
      break;
    }
    default: malformed();
  }
}

std::uint32_t Reader::hex4() {
  if (end_ - p_ < 4) malformed();
  std::uint32_t code = 0;
  for (int i = 0; i < 4; ++i) {
    const int digit = hex_value(*p_++);
    if (digit < 0) malformed();
    code = code * 16 + static_cast<std::uint32_t>(digit);
  }
  return code;
}

// A string holding bytes beyond ASCII is read by the library as one token, so
// which UTF-8 it takes stays its own decision.
void Reader::library_string(const char* open, std::string& out) {
  const char* close = open + 1;
  while (close < end_ && *close != '"') close += *close == '\\' ? 2 : 1;
  if (close >= end_) malformed();
  const Json token = Json::parse(std::string_view(open, static_cast<std::size_t>(close + 1 - open)),
                                 nullptr, /*allow_exceptions=*/false);
  if (!token.is_string()) malformed();
  out = token.get<std::string>();
  p_ = close + 1;
}

void Reader::literal(std::string_view word) {
  if (static_cast<std::size_t>(end_ - p_) < word.size() ||
      std::memcmp(p_, word.data(), word.size()) != 0) {
    malformed();
  }
  p_ += word.size();
}

NumberText Reader::number() {
  const char* begin = p_;
  if (p_ < end_ && *p_ == '-') ++p_;
  if (p_ == end_ || !is_digit(*p_)) malformed();
  if (*p_++ != '0') {
    while (p_ < end_ && is_digit(*p_)) ++p_;
  }
  bool integer = true;
  if (p_ < end_ && *p_ == '.') {
    integer = false;
    ++p_;
    if (p_ == end_ || !is_digit(*p_)) malformed();
    while (p_ < end_ && is_digit(*p_)) ++p_;
  }
  if (p_ < end_ && (*p_ == 'e' || *p_ == 'E')) {
    integer = false;
    ++p_;
    if (p_ < end_ && (*p_ == '+' || *p_ == '-')) ++p_;
    if (p_ == end_ || !is_digit(*p_)) malformed();
    while (p_ < end_ && is_digit(*p_)) ++p_;
  }
  return {begin, p_, integer};
}

// The kinds the library gives: a non-negative integer is unsigned, a negative
// one signed ("-0" included), anything else or an integer out of range a float.
Json Reader::number_json(const NumberText& text) {
  if (text.integer) {
    if (*text.begin == '-') {
      std::int64_t value = 0;
      const auto [ptr, ec] = std::from_chars(text.begin, text.end, value);
      if (ec == std::errc{} && ptr == text.end) return Json(value);
    } else {
      std::uint64_t value = 0;
      const auto [ptr, ec] = std::from_chars(text.begin, text.end, value);
      if (ec == std::errc{} && ptr == text.end) return Json(value);
    }
  }
  double value = 0.0;
  const auto [ptr, ec] = std::from_chars(text.begin, text.end, value);
  if (ec != std::errc{} || ptr != text.end) unsure();  // overflow and underflow: the library's own rounding
  return Json(value);
}

// ---- values -------------------------------------------------------------------

template <class Member>
void Reader::members(unsigned depth, Member&& member) {
  const unsigned inner = deeper(depth);
  ++p_;  // '{'
  if (take('}')) return;
  std::string key;
  do {
    if (next() != '"') malformed();
    string(key);
    expect(':');
    member(key, inner);
  } while (take(','));
  expect('}');
}

template <class Element>
void Reader::elements(unsigned depth, Element&& element) {
  const unsigned inner = deeper(depth);
  ++p_;  // '['
  if (take(']')) return;
  do {
    element(inner);
  } while (take(','));
  expect(']');
}

Json Reader::value(unsigned depth) {
  switch (next()) {
    case '{': {
      Json object = Json::object();
      // A repeated key keeps its place and takes the last value.
      members(depth, [&](const std::string& key, unsigned inner) { object[key] = value(inner); });
      return object;
    }
    case '[': {
      Json array = Json::array();
      elements(depth, [&](unsigned inner) { array.push_back(value(inner)); });
      return array;
    }
    case '"': {
      std::string text;
      string(text);
      return Json(std::move(text));
    }
    case 't': literal("true"); return Json(true);
    case 'f': literal("false"); return Json(false);
    case 'n': literal("null"); return Json(nullptr);
    default: return number_json(number());
  }
}

void Reader::skip(unsigned depth) {
  switch (next()) {
    case '{': members(depth, [&](const std::string&, unsigned inner) { skip(inner); }); return;
    case '[': count_elements(depth); return;
    case '"': string(scratch_); return;
    case 't': literal("true"); return;
    case 'f': literal("false"); return;
    case 'n': literal("null"); return;
    default: number(); return;
  }
}

std::size_t Reader::count_elements(unsigned depth) {
  std::size_t count = 0;
  elements(depth, [&](unsigned inner) {
    skip(inner);
    ++count;
  });
  return count;
}

// The elements as bytes, or false at the first that is not an integer 0 to 255.
bool Reader::byte_list(unsigned depth, std::vector<std::uint8_t>& bytes) {
  deeper(depth);
  ++p_;  // '['
  if (take(']')) return true;
  do {
    if (!is_digit(next())) return false;
    const NumberText text = number();
    unsigned value = 0;
    const auto [ptr, ec] = std::from_chars(text.begin, text.end, value);
    if (!text.integer || ec != std::errc{} || ptr != text.end || value > 255) return false;
    bytes.push_back(static_cast<std::uint8_t>(value));
  } while (take(','));
  expect(']');
  return true;
}

// ---- surface records ------------------------------------------------------------

// The records, or none when the list is longer than `limit` (its length
// then in `count`). Any element the fast reading cannot take is skipped so
// the length is still known, and then the tree must decide.
std::optional<std::vector<lumic::JsSurface>> Reader::surface_records(std::size_t limit,
                                                                     std::size_t& count,
                                                                     unsigned depth) {
  std::vector<lumic::JsSurface> records;
  bool usable = true;
  count = 0;
  elements(depth, [&](unsigned inner) {
    ++count;
    if (usable && count <= limit && next() == '{') {
      const char* const start = p_;
      try {
        records.push_back(surface(inner));
        return;
      } catch (Stop stop) {
        if (stop != Stop::unsure) throw;
        p_ = start;
      }
    }
    usable = false;  // the array form, no record at all, or past the limit
    records.clear();
    skip(inner);
  });
  if (count > limit) return std::nullopt;
  if (!usable) unsure();
  return records;
}

// The object form, field by field as jssurface_from_map reads it; any value
// it would refuse leaves the whole request to the tree, which words the refusal.
lumic::JsSurface Reader::surface(unsigned depth) {
  JsSurfaceFields fields;
  members(depth, [&](const std::string& key, unsigned inner) {
    const auto field = jssurface_field_id(key);
    if (!field) return skip(inner);
    if (long_length(key, inner)) unsure();  // refused by its length: the tree words it
    const Json item = value(inner);
    try {
      fields.set(*field, item);
    } catch (const RecordError&) {
      unsure();
    }
  });
  try {
    return fields.finish();
  } catch (const RecordError&) {
    unsure();
  }
}

// The length of the list at the reader when its key allows fewer elements;
// otherwise none, and the reader stays where it was.
std::optional<std::size_t> Reader::long_length(std::string_view key, unsigned depth) {
  if (next() != '[') return std::nullopt;
  const auto limit = list_limit(key);
  if (!limit) return std::nullopt;
  const char* const start = p_;
  const std::size_t count = count_elements(depth);
  if (count > *limit) return count;
  p_ = start;
  return std::nullopt;
}

// The "surfaces" list as a tree whose records keep their over-long lists as
// their length only.
Json Reader::surfaces_tree(unsigned depth) {
  Json list = Json::array();
  elements(depth, [&](unsigned inner) {
    if (next() != '{') return list.push_back(value(inner));
    Json record = Json::object();
    members(inner, [&](const std::string& key, unsigned field_depth) {
      const auto length = long_length(key, field_depth);
      record[key] = length ? long_list(*length) : value(field_depth);
    });
    list.push_back(std::move(record));
  });
  return list;
}

// ---- the argument object ----------------------------------------------------------

void Reader::top_level_value(const std::string& key, const TextReading& how, RequestArgs& out) {
  constexpr unsigned kTop = 1;
  const bool surfaces = key == "surfaces";
  if (surfaces && how.surface_records) {
    // A repeated key: the last value counts, as in the tree.
    out.surfaces.reset();
    out.tree.erase(key);
  }
  if (next() == '[') {
    const char* const start = p_;
    if (surfaces && how.surface_records) {
      std::size_t count = 0;
      out.surfaces = surface_records(list_limit(key).value(), count, kTop);
      if (!out.surfaces) out.tree[key] = long_list(count);
      return;
    }
    if (how.long_lists) {
      if (const auto length = long_length(key, kTop)) {
        out.tree[key] = long_list(*length);
        return;
      }
      if (surfaces) {
        out.tree[key] = surfaces_tree(kTop);
        return;
      }
    }
    if (how.byte_list && key == "data") {
      std::vector<std::uint8_t> bytes;
      if (byte_list(kTop, bytes)) {
        out.tree[key] = Json::binary(std::move(bytes));
        return;
      }
      p_ = start;
    }
  }
  out.tree[key] = value(kTop);
}

void Reader::arguments(const TextReading& how, RequestArgs& out) {
  // A byte-order mark is allowed before the text only: the library decides.
  if (end_ - p_ >= 1 && static_cast<unsigned char>(*p_) == 0xEF) unsure();
  if (next() != '{') malformed();  // JSON or not, it is no object
  members(0, [&](const std::string& key, unsigned) { top_level_value(key, how, out); });
  if (next() != '\0') malformed();
  if (p_ != end_) unsure();  // the library ends its input at a NUL byte
}

}  // namespace

TextVerdict read_request_text(std::string_view body, const TextReading& how, RequestArgs& out) {
  try {
    Reader(body).arguments(how, out);
    return TextVerdict::read;
  } catch (Stop stop) {
    out = RequestArgs{};
    return stop == Stop::malformed ? TextVerdict::not_an_object : TextVerdict::unsure;
  }
}

}  // namespace kestrum
