#include "router/json.hpp"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <memory>
#include <vector>

#include <tbb/parallel_for.h>

namespace kestrum {
namespace {

// Texts of printable ASCII without quote or backslash are written as they
// stand; anything else goes through the tree type's escaping and checks.
bool is_plain_text(std::string_view text) {
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte >= 0x7f || c == '"' || c == '\\') return false;
  }
  return true;
}

}  // namespace

std::string JsonWriter::take() {
  if (!spread_lists_.empty()) return take_spread();
  out_.resize(size_);
  size_ = 0;
  return std::move(out_);
}

char* JsonWriter::room(std::size_t count) {
  if (out_.size() - size_ < count) {
    const std::size_t wanted = std::max({size_ + count, 2 * out_.size(), std::size_t{256}});
    out_.resize(size_);  // the spare room is not worth copying
    out_.resize(wanted);
  }
  return out_.data() + size_;
}

void JsonWriter::put(std::string_view text) {
  std::memcpy(room(text.size()), text.data(), text.size());
  size_ += text.size();
}

void JsonWriter::put_text(std::string_view text) {
  if (!is_plain_text(text)) {
    put(Json(std::string(text)).dump());
    return;
  }
  char* const at = room(text.size() + 2);
  at[0] = '"';
  std::memcpy(at + 1, text.data(), text.size());
  at[text.size() + 1] = '"';
  size_ += text.size() + 2;
}

void JsonWriter::separate() {
  if (size_ == 0) return;
  const char last = out_[size_ - 1];
  if (last != '[' && last != '{' && last != ':') put(',');
}

void JsonWriter::null_value() {
  separate();
  put("null");
}

void JsonWriter::boolean(bool value) {
  separate();
  put(value ? std::string_view("true") : std::string_view("false"));
}

void JsonWriter::number(double value) {
  separate();
  char* const at = room(kNumberRoom);
  size_ += static_cast<std::size_t>(write_number(at, value) - at);
}

void JsonWriter::integer(std::int64_t value) {
  separate();
  char* const at = room(24);
  size_ += static_cast<std::size_t>(std::to_chars(at, at + 24, value).ptr - at);
}

void JsonWriter::integer(std::uint64_t value) {
  separate();
  char* const at = room(24);
  size_ += static_cast<std::size_t>(std::to_chars(at, at + 24, value).ptr - at);
}

void JsonWriter::text(std::string_view value) {
  separate();
  put_text(value);
}

namespace {

// Each number and its comma; a list's last comma is dropped afterwards.
constexpr std::size_t kNumberSlot = kMaxNumberText + 1;
// Lists this long are written in chunks side by side on the cores.
constexpr std::size_t kChunk = 256;
constexpr std::size_t kParallelFrom = 4 * kChunk;

// Every chunk is written into its own stretch of `at` on some core, then the
// texts are moved down one after the other to close the gaps.
char* write_numbers_in_chunks(char* at, std::span<const double> values) {
  constexpr std::size_t stride = kChunk * kNumberSlot + kNumberRoom;
  const std::size_t chunks = (values.size() + kChunk - 1) / kChunk;
  std::vector<std::size_t> lengths(chunks);
  tbb::parallel_for(std::size_t{0}, chunks, [&](std::size_t k) {
    char* const start = at + k * stride;
    const std::size_t first = k * kChunk;
    const auto chunk = values.subspan(first, std::min(kChunk, values.size() - first));
    lengths[k] = static_cast<std::size_t>(write_number_list(start, chunk) - start);
  });
  char* end = at;
  for (std::size_t k = 0; k < chunks; ++k) {
    std::memmove(end, at + k * stride, lengths[k]);
    end += lengths[k];
  }
  return end;
}

// Stretches of the spread lists: some numbers of one list.
constexpr std::size_t kSpreadChunk = 64;
constexpr std::size_t kSpreadStride = kSpreadChunk * kNumberSlot + kNumberRoom;

struct Stretch {
  std::size_t list;
  std::size_t first;
  std::size_t count;
};

}  // namespace

std::string JsonWriter::take_spread() {
  std::vector<Stretch> stretches;
  for (std::size_t i = 0; i < spread_lists_.size(); ++i) {
    const std::size_t count = spread_lists_[i].values.size();
    for (std::size_t first = 0; first < count; first += kSpreadChunk) {
      stretches.push_back({i, first, std::min(kSpreadChunk, count - first)});
    }
  }
  // Every stretch is written into its own room of `scratch` on some core,
  // each number followed by a comma.
  const auto scratch = std::make_unique_for_overwrite<char[]>(stretches.size() * kSpreadStride);
  std::vector<std::size_t> lengths(stretches.size());
  tbb::parallel_for(std::size_t{0}, stretches.size(), [&](std::size_t k) {
    const Stretch& stretch = stretches[k];
    char* const start = scratch.get() + k * kSpreadStride;
    const auto values = spread_lists_[stretch.list].values.subspan(stretch.first, stretch.count);
    lengths[k] = static_cast<std::size_t>(write_number_list(start, values) - start);
  });
  // The written text with the stretches in place, a list's last comma dropped.
  std::size_t total = size_ - spread_lists_.size();
  for (const std::size_t length : lengths) total += length;
  std::string text;
  text.reserve(total);
  std::size_t copied = 0;
  for (std::size_t k = 0; k < stretches.size(); ++k) {
    const Stretch& stretch = stretches[k];
    const std::size_t at = spread_lists_[stretch.list].at;
    text.append(out_, copied, at - copied);
    copied = at;
    const bool last = stretch.first + stretch.count == spread_lists_[stretch.list].values.size();
    text.append(scratch.get() + k * kSpreadStride, lengths[k] - (last ? 1 : 0));
  }
  text.append(out_, copied, size_ - copied);
  out_.clear();
  size_ = 0;
  spread_lists_.clear();
  return text;
}

void JsonWriter::numbers(std::span<const double> values) {
  separate();
  if (spread_) {
    put('[');
    if (!values.empty()) spread_lists_.push_back({size_, values});
    put(']');
    return;
  }
  const bool chunked = values.size() >= kParallelFrom;
  const std::size_t chunks = (values.size() + kChunk - 1) / kChunk;
  // One reservation for the whole list, with the slack the last number of a
  // stretch may overwrite, and the brackets.
  const std::size_t needed = chunked ? chunks * (kChunk * kNumberSlot + kNumberRoom)
                                     : values.size() * kNumberSlot + kNumberRoom;
  char* const start = room(needed + 2);
  char* at = start;
  *at++ = '[';
  at = chunked ? write_numbers_in_chunks(at, values) : write_number_list(at, values);
  if (!values.empty()) --at;
  *at++ = ']';
  size_ += static_cast<std::size_t>(at - start);
}

void JsonWriter::spliced(std::string_view json) {
  separate();
  put(json);
}

void JsonWriter::tree(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null:
      null_value();
      break;
    case Json::value_t::boolean:
      boolean(value.get<bool>());
      break;
    case Json::value_t::number_integer:
      integer(value.get<std::int64_t>());
      break;
    case Json::value_t::number_unsigned:
      integer(value.get<std::uint64_t>());
      break;
    case Json::value_t::number_float:
      number(value.get<double>());
      break;
    case Json::value_t::string:
      text(value.get_ref<const std::string&>());
      break;
    case Json::value_t::array:
      list(value, [](JsonWriter& out, const Json& item) { out.tree(item); });
      break;
    case Json::value_t::object:
      begin_object();
      for (const auto& [name, item] : value.items()) {
        key(name);
        tree(item);
      }
      end_object();
      break;
    default:  // binary and discarded values: the tree type's own form
      separate();
      put(value.dump());
      break;
  }
}

void JsonWriter::begin_object() {
  separate();
  put('{');
}

void JsonWriter::end_object() { put('}'); }

void JsonWriter::begin_array() {
  separate();
  put('[');
}

void JsonWriter::end_array() { put(']'); }

void JsonWriter::key(std::string_view name) {
  separate();
  put_text(name);
  put(':');
}

std::string write_json(const Json& value) {
  JsonWriter out;
  out.tree(value);
  return out.take();
}

}  // namespace kestrum
