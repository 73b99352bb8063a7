// The rules the server's sessions follow, without a socket: which frames of a
// command socket are refused on their head, which socket gives up its slot,
// and which slow holder gives way.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "integration/shell_socket_client.hpp"
#include "server/frame_watch.hpp"
#include "server/server_context.hpp"
#include "server/socket_slots.hpp"

namespace kestrum {
namespace server_transport_rules_test {

using Verdict = FrameScanner::Verdict;
using testing::masked_frame;

// A frame head announcing `length` (64-bit form), masked, without its payload.
std::string long_head(unsigned char first, std::uint64_t length) {
  std::string head = {static_cast<char>(first), static_cast<char>(0x80 | 127)};
  for (int shift = 56; shift >= 0; shift -= 8) head += static_cast<char>((length >> shift) & 0xFF);
  return head + "\x01\x02\x03\x04";
}

TEST(FrameScanner, RefusesOnTheHeadWhatCouldNeverBeHeld) {
  const std::string small = masked_frame(0x81, "1 trace_test\n{}");
  const std::string part = masked_frame(0x01, std::string(600, 'a'));  // a first fragment
  const struct {
    std::string bytes;
    Verdict verdict;
    std::size_t passed;  // bytes before the refused head
  } cases[] = {
      {small + small, Verdict::fine, 2 * small.size()},
      {masked_frame(0x89, "ping") + small, Verdict::fine, small.size() + 10},
      {small + long_head(0x81, 1001), Verdict::too_large, small.size()},
      {long_head(0x81, 1000), Verdict::fine, 14},
      // Fragments count together; a ping between them does not.
      {part + masked_frame(0x89, "") + long_head(0x80, 401), Verdict::too_large, part.size() + 6},
      {part + long_head(0x80, 400), Verdict::fine, part.size() + 14},
      // A length with its top bit set, judged before the mask has come.
      {small + long_head(0x81, ~std::uint64_t{0}).substr(0, 10), Verdict::bad_length, small.size()},
      {part + long_head(0x80, ~std::uint64_t{1}).substr(0, 10), Verdict::bad_length, part.size()},
  };
  for (const auto& c : cases) {
    // Whole, and a byte at a time: the verdict and what passes are the same.
    for (const bool bytewise : {false, true}) {
      FrameScanner scanner(1000);
      std::size_t passed = 0;
      Verdict verdict = Verdict::fine;
      const auto* data = reinterpret_cast<const unsigned char*>(c.bytes.data());
      for (std::size_t at = 0; at < c.bytes.size() && verdict == Verdict::fine;) {
        const std::size_t size = bytewise ? 1 : c.bytes.size();
        const auto scan = scanner.scan(data + at, size);
        passed += scan.passed;
        verdict = scan.verdict;
        at += size;
      }
      EXPECT_EQ(verdict, c.verdict) << c.bytes.size() << (bytewise ? " bytewise" : "");
      if (!bytewise || c.verdict == Verdict::fine) {
        EXPECT_EQ(passed, c.passed) << c.bytes.size();
      }
    }
  }
}

// After a message too large to hold, what follows is dropped frame by frame
// until the peer's close frame has passed whole: the connection then closes
// with nothing unread.
TEST(FrameScanner, DrainsARefusedMessageUntilThePeersClose) {
  const std::string big = long_head(0x81, 5000) + std::string(5000, 'x');
  const std::string close = masked_frame(0x88, "\x03\xF1");  // 1009
  const struct {
    std::string bytes;  // from the refused head on
    bool closed;
  } cases[] = {
      {big, false},
      {big + close, true},
      {big + close.substr(0, close.size() - 1), false},
      // Frames after the refused one, a whole message and a ping, are dropped too.
      {big + masked_frame(0x81, std::string(2000, 'y')) + masked_frame(0x89, "") + close, true},
      {big + masked_frame(0x81, "1 trace_test\n{}"), false},
  };
  for (const auto& c : cases) {
    for (const bool bytewise : {false, true}) {
      FrameScanner scanner(1000);
      const auto* data = reinterpret_cast<const unsigned char*>(c.bytes.data());
      const auto scan = scanner.scan(data, 14);
      ASSERT_EQ(scan.verdict, Verdict::too_large);
      bool closed = scanner.drain(data + scan.scanned, 0);
      for (std::size_t at = scan.scanned; at < c.bytes.size();) {
        const std::size_t size = bytewise ? 1 : c.bytes.size() - at;
        closed = scanner.drain(data + at, size);
        at += size;
      }
      EXPECT_EQ(closed, c.closed) << c.bytes.size() << (bytewise ? " bytewise" : "");
    }
  }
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
    EXPECT_EQ(slots.open_count(), c.sockets.size() - 1);
  }
}

// Only time spent waiting for bytes counts; the one that waited longest goes,
// once past the grace; a fast sender (whose reads find their bytes) is never
// taken for a slow one, however long it has held.
TEST(SlowHolders, TheOneThatWaitedLongestForItsBytesGivesWay) {
  SlowHolders::Clock::time_point now{};
  SlowHolders holders(std::chrono::seconds(1), [&] { return now; });
  std::vector<int> gave_way;
  auto fast = holders.hold([&] { gave_way.push_back(0); });
  auto slow = holders.hold([&] { gave_way.push_back(1); });
  EXPECT_FALSE(holders.make_room());  // nobody has waited yet
  slow.reading();
  for (int i = 0; i < 100; ++i) {
    fast.reading();
    fast.received();
  }
  now += std::chrono::milliseconds(1200);
  EXPECT_TRUE(holders.make_room());
  EXPECT_EQ(gave_way, std::vector<int>{1});
  EXPECT_FALSE(holders.make_room());  // the fast one stays
  EXPECT_EQ(gave_way, std::vector<int>{1});
}

}  // namespace
}  // namespace kestrum
