// The rules the server's sessions follow, without a socket: which framing
// faults of a command socket are caught before the WebSocket library acts on
// them, and which socket gives up its slot.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include "integration/shell_socket_client.hpp"
#include "server/frame_check.hpp"
#include "server/socket_slots.hpp"

namespace kestrum {
namespace server_transport_rules_test {

using testing::masked_frame;

// A frame head announcing `length` in its 64-bit form, masked, without its payload.
std::string long_head(unsigned char first, std::uint64_t length) {
  std::string head = {static_cast<char>(first), static_cast<char>(0x80 | 127)};
  for (int shift = 56; shift >= 0; shift -= 8) head += static_cast<char>((length >> shift) & 0xFF);
  return head + "\x01\x02\x03\x04";
}

std::string close_frame(unsigned code) {
  return masked_frame(0x88, std::string{static_cast<char>(code >> 8), static_cast<char>(code & 0xFF)} + "bye");
}

// Whether the bytes pass, given whole and a byte at a time (a fault is caught
// wherever the reads split it).
TEST(FrameCheck, LengthsWithTheTopBitAndCloseCodesOutsideTheDefinedOnesAreFaults) {
  const std::string text = masked_frame(0x81, "1 trace_test\n{}");
  const std::string large = long_head(0x82, std::uint64_t{1} << 20) + std::string(std::size_t{1} << 20, 'b');
  const struct {
    std::string what;
    std::string bytes;
    bool passes;
  } cases[] = {
      {"text, ping and a long binary frame", text + masked_frame(0x89, "p") + large + text, true},
      {"the top bit of a 64-bit length", text + long_head(0x80, std::uint64_t{1} << 63), false},
      {"a length of 2^64 - 1", long_head(0x81, ~std::uint64_t{0}), false},
      {"close without a code", masked_frame(0x88, ""), true},
      {"close 1000", text + close_frame(1000), true},
      {"close 1003", close_frame(1003), true},
      {"close 1007", close_frame(1007), true},
      {"close 1011", close_frame(1011), true},
      {"close 3000", close_frame(3000), true},
      {"close 4999", close_frame(4999), true},
      {"close 999", close_frame(999), false},
      {"close 1004", close_frame(1004), false},
      {"close 1005", close_frame(1005), false},
      {"close 1006", close_frame(1006), false},
      {"close 1012", close_frame(1012), false},
      {"close 1013", close_frame(1013), false},
      {"close 1015", close_frame(1015), false},
      {"close 2999", close_frame(2999), false},
      {"close 5000", text + close_frame(5000), false},
      {"close 65535", close_frame(65535), false},
  };
  for (const auto& c : cases) {
    for (const bool bytewise : {false, true}) {
      FrameCheck check;
      bool passed = true;
      const auto* data = reinterpret_cast<const unsigned char*>(c.bytes.data());
      for (std::size_t at = 0; at < c.bytes.size() && passed;) {
        const std::size_t size = bytewise ? 1 : c.bytes.size();
        passed = check.read(data + at, size);
        at += size;
      }
      EXPECT_EQ(passed, c.passes) << c.what << (bytewise ? ", a byte at a time" : "");
    }
  }
}

// Data messages are noted as their first frames pass, with the length those
// announce and whether they are whole; control frames and continuations are
// not messages.
TEST(FrameCheck, NotesWhereEachDataMessageBeginsAndItsAnnouncedLength) {
  const std::string bytes = masked_frame(0x81, "1 trace_test\n{}") + masked_frame(0x89, "p") +
                            long_head(0x82, std::uint64_t{1} << 16) + std::string(std::size_t{1} << 16, 'b') +
                            masked_frame(0x01, "2 trace") + masked_frame(0x80, "_test\n{}") + close_frame(1000);
  FrameCheck check;
  ASSERT_TRUE(check.read(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size()));
  const std::vector<std::pair<std::uint64_t, bool>> expected = {{15, true}, {std::uint64_t{1} << 16, true}, {7, false}};
  for (const auto& [length, whole] : expected) {
    const auto start = check.take_message_start();
    ASSERT_TRUE(start.has_value());
    EXPECT_EQ(start->length, length);
    EXPECT_EQ(start->whole, whole);
  }
  EXPECT_FALSE(check.take_message_start().has_value());
}

struct FakeHolder final : SlotHolder {
  FakeHolder(int since, int active) {
    const auto origin = Clock::time_point{} + std::chrono::hours(1);
    if (since >= 0) message = origin + std::chrono::seconds(since);
    last = origin + std::chrono::seconds(active);
  }
  std::optional<Clock::time_point> message_since() const override { return message; }
  Clock::time_point last_active() const override { return last; }
  void evict() override { evicted = true; }
  std::optional<Clock::time_point> message;
  Clock::time_point last;
  bool evicted = false;
};

// Sockets as (message begun at, last active at), -1: no message; the last
// one opened is never the one to go.
TEST(SocketSlots, AnUnfinishedMessageGoesFirstThenTheIdleLongest) {
  const struct {
    std::vector<std::pair<int, int>> sockets;
    std::size_t evicted;
  } cases[] = {
      {{{-1, 5}, {-1, 3}, {-1, 9}}, 1},          // idle longest
      {{{-1, 1}, {7, 8}, {-1, 9}}, 1},           // an unfinished message before an idle one
      {{{-1, 1}, {7, 8}, {4, 9}, {-1, 2}}, 2},   // the message begun earliest
      {{{-1, 9}, {-1, 8}, {0, 0}}, 1},           // never the newest
  };
  for (const auto& c : cases) {
    SocketSlots slots(c.sockets.size() - 1);
    std::vector<std::shared_ptr<FakeHolder>> holders;
    for (const auto& [since, active] : c.sockets) {
      holders.push_back(std::make_shared<FakeHolder>(since, active));
      slots.open(holders.back());
    }
    for (std::size_t i = 0; i < holders.size(); ++i) EXPECT_EQ(holders[i]->evicted, i == c.evicted) << i;
    // A socket that closes frees its slot: the next one evicts nobody.
    slots.close(holders[c.evicted == 0 ? 1 : 0].get());
    slots.open(std::make_shared<FakeHolder>(-1, 0));
    for (std::size_t i = 0; i < holders.size(); ++i) EXPECT_EQ(holders[i]->evicted, i == c.evicted) << i;
  }
}

}  // namespace server_transport_rules_test
}  // namespace kestrum
