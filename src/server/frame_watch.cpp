#include "server/frame_watch.hpp"

#include <algorithm>

namespace kestrum {
namespace {

// Where a frame head's length ends, and the head itself, from its first two bytes.
std::size_t length_end(const std::array<unsigned char, 14>& head) {
  const unsigned length = head[1] & 0x7F;
  return 2 + (length == 126 ? 2 : length == 127 ? 8 : 0);
}
std::size_t head_size(const std::array<unsigned char, 14>& head) {
  return length_end(head) + ((head[1] & 0x80) != 0 ? 4 : 0);
}

}  // namespace

FrameScanner::Verdict FrameScanner::judge_head() {
  const unsigned opcode = head_[0] & 0x0F;
  const bool final = (head_[0] & 0x80) != 0;
  std::uint64_t length = head_[1] & 0x7F;
  if (length >= 126) {
    const std::size_t bytes = length == 126 ? 2 : 8;
    length = 0;
    for (std::size_t i = 0; i < bytes; ++i) length = (length << 8) | head_[2 + i];
    if ((length >> 63) != 0) return Verdict::bad_length;
  }
  payload_left_ = length;
  if (opcode <= 2) {  // a data frame: its message grows
    if (length > max_message_ || message_size_ > max_message_ - length) return Verdict::too_large;
    message_size_ = final ? 0 : message_size_ + length;
  }
  return Verdict::fine;
}

FrameScanner::Scan FrameScanner::scan(const unsigned char* data, std::size_t size) {
  if (verdict_ != Verdict::fine) return {0, verdict_, 0};
  std::size_t at = 0;
  std::size_t head_begin = 0;  // where the head being read began (0: in an earlier read)
  while (at < size) {
    if (head_size_ == 0 && payload_left_ > 0) {
      const std::size_t skip = static_cast<std::size_t>(std::min<std::uint64_t>(payload_left_, size - at));
      payload_left_ -= skip;
      at += skip;
      continue;
    }
    if (head_size_ == 0) head_begin = at;
    head_[head_size_++] = data[at++];
    if (head_size_ < 2) continue;
    // Judged once its length is in, before its mask: a refused frame's
    // head goes no further (its first bytes may have gone with an earlier
    // read: the library then waits for the rest, which never comes).
    if (head_size_ == length_end(head_)) {
      verdict_ = judge_head();
      if (verdict_ != Verdict::fine) return {head_begin, verdict_, at};
    }
    if (head_size_ == head_size(head_)) head_size_ = 0;
  }
  return {size, Verdict::fine, size};
}

bool FrameScanner::drain(const unsigned char* data, std::size_t size) {
  // The refused head may be whole already (no mask to come).
  if (head_size_ >= 2 && head_size_ == head_size(head_)) head_size_ = 0;
  for (std::size_t at = 0; at < size && !peer_closed_;) {
    if (head_size_ == 0 && payload_left_ > 0) {
      const std::size_t skip = static_cast<std::size_t>(std::min<std::uint64_t>(payload_left_, size - at));
      payload_left_ -= skip;
      at += skip;
      peer_closed_ = peer_closing_ && payload_left_ == 0;
      continue;
    }
    head_[head_size_++] = data[at++];
    if (head_size_ < 2) continue;
    if (head_size_ == length_end(head_)) {
      std::uint64_t length = head_[1] & 0x7F;
      if (length >= 126) {
        length = 0;
        for (std::size_t i = 2; i < head_size_; ++i) length = (length << 8) | head_[i];
      }
      payload_left_ = length;
      peer_closing_ = (head_[0] & 0x0F) == 0x8;
    }
    if (head_size_ == head_size(head_)) {
      head_size_ = 0;
      peer_closed_ = peer_closing_ && payload_left_ == 0;
    }
  }
  return peer_closed_;
}

void beast_close_socket(WatchedStream& stream) { boost::beast::beast_close_socket(stream.next_layer()); }

void teardown(boost::beast::role_type role, WatchedStream& stream, boost::beast::error_code& ec) {
  using boost::beast::teardown;
  teardown(role, stream.next_layer(), ec);
}

}  // namespace kestrum
