// The memory a request takes while it is read, counted on every allocation
// of this process: bodies of 38 MiB built to cost the most per byte of text
// peak below four times their size, and are read or refused as the JSON
// library's tree would have them bound.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <new>
#include <string>

#include "router/args.hpp"
#include "router/command.hpp"
#include "router/request_body.hpp"

namespace {

// Live and peak bytes handed out by operator new, each block's size kept in
// a header before it.
std::atomic<std::size_t> live_bytes{0};
std::atomic<std::size_t> peak_bytes{0};
constexpr std::size_t kHeader = alignof(std::max_align_t);

void* allocate(std::size_t size) {
  void* block = std::malloc(size + kHeader);
  if (block == nullptr) throw std::bad_alloc();
  *static_cast<std::size_t*>(block) = size;
  const std::size_t now = live_bytes.fetch_add(size) + size;
  std::size_t peak = peak_bytes.load();
  while (now > peak && !peak_bytes.compare_exchange_weak(peak, now)) {
  }
  return static_cast<char*>(block) + kHeader;
}

void release(void* pointer) noexcept {
  if (pointer == nullptr) return;
  void* block = static_cast<char*>(pointer) - kHeader;
  live_bytes.fetch_sub(*static_cast<std::size_t*>(block));
  std::free(block);
}

}  // namespace

void* operator new(std::size_t size) { return allocate(size); }
void* operator new[](std::size_t size) { return allocate(size); }
void operator delete(void* pointer) noexcept { release(pointer); }
void operator delete[](void* pointer) noexcept { release(pointer); }
void operator delete(void* pointer, std::size_t) noexcept { release(pointer); }
void operator delete[](void* pointer, std::size_t) noexcept { release(pointer); }

namespace kestrum {
namespace {

constexpr std::size_t kBody = std::size_t{38} << 20;

// `head`, then `item` joined by commas until the body is 38 MiB, then `tail`;
// `items` counts them.
std::string body_of(const std::string& head, const std::string& item, const std::string& tail,
                    std::size_t* items = nullptr) {
  std::string body;
  body.reserve(kBody + item.size() + tail.size());
  body += head;
  body += item;
  std::size_t count = 1;
  for (; body.size() + item.size() + 1 + tail.size() < kBody; ++count) {
    body += ',';
    body += item;
  }
  if (items != nullptr) *items = count;
  return body + tail;
}

struct Reading {
  std::string outcome;  // "refused: <reason>", "bound", or the binding's message
  std::size_t peak = 0;
};

// Reads and binds `key` as `command` binds it; the peak counts only what is
// allocated from the start of the reading (the body already exists).
template <class Bind>
Reading read_and_bind(std::string_view command, const std::string& body, Bind bind) {
  Reading result;
  const std::size_t start = live_bytes.load();
  peak_bytes.store(start);
  {
    BodyFault fault = BodyFault::none;
    const auto request = read_arguments(*find_command(command), body, &fault);
    if (!request) {
      result.outcome = "refused: " + std::string(body_fault_text(fault));
    } else {
      try {
        bind(ArgReader(*request, command));
        result.outcome = "bound";
      } catch (const BindError& e) {
        result.outcome = e.what();
      }
    }
  }
  result.peak = peak_bytes.load() - start;
  return result;
}

const std::string kSurface = R"({"thick":5,"glass":"","sd":5})";

// A design whose argument object holds as many more distinct keys as fit.
std::string design_with_distinct_keys() {
  std::string body = R"({"surfaces":[)" + kSurface + R"(],"wavelength":0.5)";
  body.reserve(kBody + 16);
  for (std::size_t i = 0; body.size() + 24 < kBody; ++i) body += ",\"k" + std::to_string(i) + "\":0";
  return body + "}";
}

TEST(RequestMemory, BodiesOf38MiBPeakBelowFourTimesTheirSize) {
  const std::function<void(const ArgReader&)> design = [](const ArgReader& args) {
    args.surfaces();
    args.number("wavelength");
  };
  const std::function<void(const ArgReader&)> bytes = [](const ArgReader& args) { args.bytes("data"); };
  std::size_t surfaces = 0, byte_count = 0;
  struct Case {
    const char* what;
    std::string command;
    std::string body;
    std::string outcome;
  };
  const std::string design_head = "invalid args for command 'paraxial_analysis', key 'surfaces': ";
  Case cases[] = {
      {"an unknown key with 19 M numbers", "paraxial_analysis",
       body_of(R"({"surfaces":[)" + kSurface + R"(],"wavelength":0.5,"zz":[)", "0", "]}"),
       "refused: arguments too large to read"},
      {"an unknown key with nested lists", "paraxial_analysis",
       body_of(R"({"surfaces":[)" + kSurface + R"(],"wavelength":0.5,"zz":[)", "[[[]],[]]", "]}"),
       "refused: arguments too large to read"},
      {"an unknown key of a surface with 19 M numbers", "paraxial_analysis",
       body_of(R"({"wavelength":0.5,"surfaces":[{"thick":5,"glass":"","sd":5,"zz":[)", "0", "]}]}"), "bound"},
      {"a design far too long", "paraxial_analysis",
       body_of(R"({"wavelength":0.5,"surfaces":[)", kSurface, "]}", &surfaces), ""},
      {"a byte list with one bad element at its end", "write_bytes",
       body_of(R"({"path":"/x","data":[)", "7", ",1.5]}", &byte_count), ""},
      {"a byte list of 19 M bytes", "write_bytes", body_of(R"({"path":"/x","data":[)", "7", "]}"), "bound"},
      {"3 M distinct unknown keys", "paraxial_analysis", design_with_distinct_keys(),
       "refused: arguments too large to read"},
  };
  cases[3].outcome = design_head + std::to_string(surfaces) + " elements, at most 10000 allowed";
  cases[4].outcome = "invalid args for command 'write_bytes', key 'data': element " + std::to_string(byte_count) +
                     ": expected a byte value 0 to 255, found 1.5";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Reading reading = read_and_bind(c.command, c.body, c.command == "write_bytes" ? bytes : design);
    EXPECT_EQ(reading.outcome, c.outcome);
    std::printf("%-48s peak %6.1f MiB for a body of %.1f MiB\n", c.what, static_cast<double>(reading.peak) / (1 << 20),
                static_cast<double>(c.body.size()) / (1 << 20));
    EXPECT_LE(reading.peak, 4 * c.body.size()) << reading.peak / (1 << 20) << " MiB for a body of "
                                                << c.body.size() / (1 << 20) << " MiB";
  }
}

}  // namespace
}  // namespace kestrum
