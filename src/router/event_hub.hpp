#pragma once
// Fans progress events out to every open event stream of the page. Each
// stream has its own bounded queue: a stalled reader loses its oldest events,
// never blocks the computation that emits them.
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "router/command.hpp"

namespace kestrum {

class EventStream {
 public:
  explicit EventStream(std::size_t capacity) : capacity_(capacity) {}

  // The Server-Sent-Events text of the events that came since the last take
  // (empty when none did). `closed()` tells whether the hub has shut down.
  std::string take();
  bool closed() const;
  // Called (on the emitting thread, outside the stream's lock) whenever an
  // event comes or the stream closes.
  void on_ready(std::function<void()> wake);

 private:
  friend class EventHub;
  void push(const std::shared_ptr<const std::string>& frame);
  void close();

  std::size_t capacity_;
  mutable std::mutex mutex_;
  std::deque<std::shared_ptr<const std::string>> frames_;
  bool closed_ = false;
  std::function<void()> wake_;
};

class EventHub final : public EventSink {
 public:
  static constexpr std::size_t kStreamCapacity = 10'000;
  // Open streams at most: a further one closes the oldest (the page's event
  // source reconnects by itself), so that a page that opens streams in a
  // loop holds only a few queues.
  static constexpr std::size_t kMaxStreams = 8;

  void emit(std::string_view event, const Json& payload) override;

  std::shared_ptr<EventStream> subscribe();
  void unsubscribe(const std::shared_ptr<EventStream>& stream);
  // Wakes every stream and refuses new events (the server is stopping).
  void close();

  std::size_t stream_count() const;

 private:
  mutable std::mutex mutex_;
  std::vector<std::shared_ptr<EventStream>> streams_;
  bool closed_ = false;
};

// An event's payload as compact JSON; "null" when it cannot be written.
std::string event_payload_text(const Json& payload);

// One Server-Sent-Events frame: "event: <name>\ndata: <compact JSON>\n\n".
std::string sse_frame(std::string_view event, const Json& payload);

}  // namespace kestrum
