// The event fan-out to the page's event streams.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <atomic>
#include <sstream>
#include <thread>
#include <vector>

#include "router/event_hub.hpp"

namespace kestrum {
namespace router_event_hub_test {

// Checks the event hub from both ends: events are emitted on it, and the text each subscribed
// stream hands over is compared. A stream collects events until take() drains it, so the tests
// join the emitting thread before they read. The limits on events per stream and on open streams
// are covered too, as are the ready callback and closing.
TEST(EventHub, EveryStreamGetsEveryEventInOrderNaNAsNull) {
  EventHub hub;
  auto a = hub.subscribe();
  auto b = hub.subscribe();
  std::thread emitter([&] {
    for (int i = 0; i < 1000; ++i) {
      Json payload = Json::object();
      payload["iter"] = i;
      payload["bestMerit"] = i == 7 ? std::nan("") : 1.5;
      hub.emit("opt-progress", payload);
    }
  });
  emitter.join();
  for (const auto& stream : {a, b}) {
    const std::string text = stream->take();
    std::istringstream lines(text);
    std::string line;
    int expected = 0;
    while (std::getline(lines, line)) {
      // Skips the "event:" line and the blank line that frame each data line.
      if (line.rfind("data: ", 0) != 0) continue;
      const std::string merit = expected == 7 ? "null" : "1.5";
      EXPECT_EQ(line, "data: {\"iter\":" + std::to_string(expected) + ",\"bestMerit\":" + merit + "}");
      ++expected;
    }
    EXPECT_EQ(expected, 1000);
    EXPECT_EQ(text.rfind("event: opt-progress\ndata: {\"iter\":0,", 0), 0u);
  }
}

// Five events more than the capacity push out numbers 0 to 4, so the text starts at 5. The last
// number is capacity + 4, which is 10004 for a capacity of 10000.
TEST(EventHub, StalledStreamDropsItsOldestEvents) {
  EventHub hub;
  auto stream = hub.subscribe();
  for (std::size_t i = 0; i < EventHub::kStreamCapacity + 5; ++i) hub.emit("tol-progress", Json(i));
  const std::string text = stream->take();
  EXPECT_EQ(text.rfind("event: tol-progress\ndata: 5\n\n", 0), 0u);
  EXPECT_NE(text.find("data: 10004\n\n"), std::string::npos);
}

// Subscribing at the limit succeeds: the earliest stream is closed to make room and the count
// stays the same.
TEST(EventHub, ANinthStreamClosesTheOldest) {
  EventHub hub;
  std::vector<std::shared_ptr<EventStream>> streams;
  for (std::size_t i = 0; i < EventHub::kMaxStreams; ++i) streams.push_back(hub.subscribe());
  EXPECT_EQ(hub.stream_count(), EventHub::kMaxStreams);
  for (const auto& stream : streams) EXPECT_FALSE(stream->closed());
  auto ninth = hub.subscribe();
  EXPECT_EQ(hub.stream_count(), EventHub::kMaxStreams);
  EXPECT_TRUE(streams[0]->closed());
  EXPECT_FALSE(streams[1]->closed());
  hub.emit("opt-progress", Json(1));
  EXPECT_EQ(ninth->take(), "event: opt-progress\ndata: 1\n\n");
}

// A stream's reader is woken by each event and by the close, from the
// emitting or closing thread.
TEST(EventHub, EventsAndTheCloseWakeTheReader) {
  EventHub hub;
  auto stream = hub.subscribe();
  // Atomic because the callback runs on the emitting and closing threads.
  std::atomic<int> wakes{0};
  stream->on_ready([&] { ++wakes; });
  std::thread emitter([&] { hub.emit("opt-progress", Json(1)); });
  emitter.join();
  EXPECT_EQ(wakes, 1);
  EXPECT_EQ(stream->take(), "event: opt-progress\ndata: 1\n\n");
  // The first take emptied the stream. The close below adds a wake but no text.
  EXPECT_EQ(stream->take(), "");
  std::thread closer([&] { hub.close(); });
  closer.join();
  EXPECT_EQ(wakes, 2);
  EXPECT_EQ(stream->take(), "");
  EXPECT_TRUE(stream->closed());
  // Subscribing after the close still returns a stream, already closed.
  EXPECT_TRUE(hub.subscribe()->closed());
}

}  // namespace
}  // namespace kestrum
