/*
 * Formats each event once as a Server-Sent-Events frame and shares that one string among the
 * queues of the open streams. A reader registers a wake callback with on_ready and drains its
 * queue with take. Locks are taken hub first, then stream, so a wake callback, which can run under
 * the hub's lock, must not call the hub.
 */
#include "router/event_hub.hpp"

#include <algorithm>

namespace kestrum {

std::string event_payload_text(const Json& payload) {
  try {
    return write_json(payload);
  } catch (const nlohmann::json::exception&) {
    return "null";  // an unwritable payload must not break the stream
  }
}

std::string sse_frame(std::string_view event, const Json& payload) {
  const std::string data = event_payload_text(payload);
  std::string frame;
  // The 16 is the fixed text: 7 for "event: ", 7 for "\ndata: " and 2 for the closing newlines.
  frame.reserve(event.size() + data.size() + 16);
  frame.append("event: ").append(event).append("\ndata: ").append(data).append("\n\n");
  return frame;
}

void EventStream::push(const std::shared_ptr<const std::string>& frame) {
  std::function<void()> wake;
  {
    std::lock_guard lock(mutex_);
    if (closed_) return;
    if (frames_.size() >= capacity_) frames_.pop_front();
    frames_.push_back(frame);
    // Copied under the lock but called after it, so that the callback may itself use take() or
    // closed() without deadlocking on mutex_.
    wake = wake_;
  }
  if (wake) wake();
}

void EventStream::close() {
  std::function<void()> wake;
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
    wake = wake_;
  }
  if (wake) wake();
}

void EventStream::on_ready(std::function<void()> wake) {
  std::lock_guard lock(mutex_);
  // Frames already queued, or a close already made, do not trigger the new callback.
  wake_ = std::move(wake);
}

bool EventStream::closed() const {
  std::lock_guard lock(mutex_);
  return closed_;
}

std::string EventStream::take() {
  std::lock_guard lock(mutex_);
  std::string text;
  for (const auto& frame : frames_) text += *frame;
  frames_.clear();
  return text;
}

void EventHub::emit(std::string_view event, const Json& payload) {
  const auto frame = std::make_shared<const std::string>(sse_frame(event, payload));
  std::lock_guard lock(mutex_);
  for (const auto& stream : streams_) stream->push(frame);
}

std::shared_ptr<EventStream> EventHub::subscribe() {
  auto stream = std::make_shared<EventStream>(kStreamCapacity);
  std::lock_guard lock(mutex_);
  if (closed_) {
    stream->close();
  } else {
    if (streams_.size() >= kMaxStreams) {
      streams_.front()->close();
      streams_.erase(streams_.begin());
    }
    streams_.push_back(stream);
  }
  return stream;
}

void EventHub::unsubscribe(const std::shared_ptr<EventStream>& stream) {
  std::lock_guard lock(mutex_);
  // A stream already dropped to make room for a newer one is simply not found.
  streams_.erase(std::remove(streams_.begin(), streams_.end(), stream), streams_.end());
}

void EventHub::close() {
  std::lock_guard lock(mutex_);
  closed_ = true;
  for (const auto& stream : streams_) stream->close();
  streams_.clear();
}

std::size_t EventHub::stream_count() const {
  std::lock_guard lock(mutex_);
  return streams_.size();
}

}  // namespace kestrum
