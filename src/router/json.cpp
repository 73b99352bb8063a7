#include "router/json.hpp"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <vector>

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>
#include <tbb/partitioner.h>
#include <tbb/task_arena.h>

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

bool JsonWriter::follows_value() const {
  if (size_ == 0) return false;
  const char last = out_[size_ - 1];
  return last != '[' && last != '{' && last != ':';
}

void JsonWriter::separate() {
  if (follows_value()) put(',');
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
  // As a list of one: the list writer's fastest path, less the comma.
  char* const at = room(kMaxNumberText + 1 + kNumberRoom);
  size_ += static_cast<std::size_t>(write_number_list(at, {&value, 1}) - at) - 1;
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
// Lists are written in stretches of this many numbers, side by side on the
// cores once there are enough numbers in all to repay waking them.
constexpr std::size_t kStretch = 256;
constexpr std::size_t kStretchRoom = kStretch * kNumberSlot + kNumberRoom;
constexpr std::size_t kParallelFrom = 1024;

// The texts of some lists of numbers, each number followed by a comma,
// written stretch by stretch into rooms of their own.
class ListTexts {
 public:
  // `values_of(list)` gives the numbers of each of `lists`.
  template <class Lists, class ValuesOf>
  ListTexts(const Lists& lists, ValuesOf values_of) {
    std::size_t numbers = 0;
    first_stretch_.reserve(std::size(lists) + 1);
    first_stretch_.push_back(0);
    for (const auto& list : lists) {
      const std::size_t size = std::span<const double>(values_of(list)).size();
      first_stretch_.push_back(first_stretch_.back() + (size + kStretch - 1) / kStretch);
      numbers += size;
    }
    states_ = std::make_unique<StretchState[]>(count());
    std::size_t k = 0;
    for (const auto& list : lists) {
      const std::span<const double> values = values_of(list);
      for (std::size_t first = 0; first < values.size(); first += kStretch) {
        states_[k++].values = values.subspan(first, std::min(kStretch, values.size() - first));
      }
    }
    scratch_ = std::make_unique_for_overwrite<char[]>(count() * kStretchRoom);
    const auto write = [&](std::size_t k) {
      char* const start = scratch_.get() + k * kStretchRoom;
      states_[k].length = static_cast<std::size_t>(write_number_list(start, states_[k].values) - start);
    };
    if (numbers >= kParallelFrom) {
      write_from_both_ends(write);
    } else {
      for (std::size_t k = 0; k < count(); ++k) write(k);
    }
  }

  // One writer takes the stretches in order from the first, the others from
  // the last down, until they meet. The first writer never waits for a
  // stretch no one has begun, so the text is done no later than on one core
  // however late the others join; it waits only for a stretch another is
  // writing. (Splitting the stretches among the cores up front made the
  // earliest wait for the latest, which here can join many microseconds late.)
  template <class Write>
  void write_from_both_ends(const Write& write) {
    const std::size_t count = this->count();
    StretchState* const states = states_.get();
    // On a line of its own: the first writer's own variables are not held up
    // by the others taking stretches.
    struct alignas(64) Counter {
      std::atomic<std::size_t> value;
    } next_from_end{count};
    const auto writers = std::min<std::size_t>(count, static_cast<std::size_t>(tbb::this_task_arena::max_concurrency()));
    const auto take = [states](std::size_t k) { return !states[k].taken.exchange(true, std::memory_order_acq_rel); };
    tbb::parallel_for(
        tbb::blocked_range<std::size_t>(0, writers, 1),
        [&](const tbb::blocked_range<std::size_t>& roles) {
          for (std::size_t role = roles.begin(); role != roles.end(); ++role) {
            if (role == 0) {
              for (std::size_t k = 0; k < count; ++k) {
                if (take(k)) {
                  write(k);
                } else {
                  while (!states[k].written.load(std::memory_order_acquire)) pause();
                }
              }
              continue;
            }
            for (;;) {
              const std::size_t left = next_from_end.value.fetch_sub(1, std::memory_order_relaxed);
              if (left == 0 || left > count || !take(left - 1)) break;
              write(left - 1);
              states[left - 1].written.store(true, std::memory_order_release);
            }
          }
        },
        tbb::static_partitioner());
  }

  static void pause() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
  }

  // The characters of every list, commas between numbers included.
  std::size_t total() const {
    std::size_t sum = 0;
    for (std::size_t k = 0; k < count(); ++k) sum += states_[k].length;
    return sum - (first_stretch_.size() - 1);
  }

  // Hands list `i`'s text to `put` piece by piece, without its last comma.
  template <class Put>
  void put_list(std::size_t i, Put put) const {
    const std::size_t end = first_stretch_[i + 1];
    for (std::size_t k = first_stretch_[i]; k < end; ++k) {
      put(std::string_view(scratch_.get() + k * kStretchRoom, states_[k].length - (k + 1 == end ? 1 : 0)));
    }
  }

 private:
  std::size_t count() const { return first_stretch_.back(); }  // stretches

  std::vector<std::size_t> first_stretch_;  // of each list, then the end
  std::unique_ptr<char[]> scratch_;
  // Each stretch's numbers, flags and text length on a line of its own, so
  // that the writers of different stretches do not take lines from one
  // another.
  struct alignas(64) StretchState {
    std::span<const double> values;
    std::atomic<bool> taken{false};
    std::atomic<bool> written{false};
    std::size_t length = 0;
  };
  std::unique_ptr<StretchState[]> states_;
};

}  // namespace

void JsonWriter::spread_number_lists() {
  spread_ = true;
  // Answers written so hold a few dozen lists among a few kilobytes of keys
  // and single numbers: room for them up front spares regrowing.
  spread_lists_.reserve(64);
  room(4096);
}

std::string JsonWriter::take_spread() {
  const ListTexts texts(spread_lists_, [](const SpreadList& list) { return list.values; });
  // The written text with every list's numbers put between its brackets.
  std::string text;
  text.reserve(size_ + texts.total());
  std::size_t copied = 0;
  for (std::size_t i = 0; i < spread_lists_.size(); ++i) {
    const std::size_t at = spread_lists_[i].at;
    text.append(out_, copied, at - copied);
    copied = at;
    texts.put_list(i, [&](std::string_view piece) { text.append(piece); });
  }
  text.append(out_, copied, size_ - copied);
  out_.clear();
  size_ = 0;
  spread_lists_.clear();
  return text;
}

void JsonWriter::numbers(std::span<const double> values) {
  separate();
  put('[');
  if (spread_) {
    if (!values.empty()) spread_lists_.push_back({size_, values});
  } else if (values.size() >= kParallelFrom) {
    const std::span<const double> lists[] = {values};
    ListTexts(lists, std::identity()).put_list(0, [&](std::string_view piece) { put(piece); });
  } else if (!values.empty()) {
    char* const start = room(values.size() * kNumberSlot + kNumberRoom);
    size_ += static_cast<std::size_t>(write_number_list(start, values) - start) - 1;
  }
  put(']');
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
  if (!is_plain_text(name)) {
    separate();
    put_text(name);
    put(':');
    return;
  }
  // The common key in one go: its comma, quotes and colon.
  const bool comma = follows_value();
  char* const start = room(name.size() + 4);
  char* at = start;
  if (comma) *at++ = ',';
  *at++ = '"';
  std::memcpy(at, name.data(), name.size());
  at += name.size();
  *at++ = '"';
  *at++ = ':';
  size_ += static_cast<std::size_t>(at - start);
}

std::string write_json(const Json& value) {
  JsonWriter out;
  out.tree(value);
  return out.take();
}

}  // namespace kestrum
