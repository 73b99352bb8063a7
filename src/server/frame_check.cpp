/*
 * Follows the frames in a WebSocket byte stream, cut into reads of any size, to catch bad lengths
 * and close codes and to note where data messages begin. read() collects a head byte by byte, lets
 * judge_head() evaluate it once its length is in, then skips the payload. The position within a
 * frame carries over between calls, so bytes must be passed in order and once.
 */
#include "server/frame_check.hpp"

namespace kestrum {
namespace {

// Where a head's length ends, from its first two bytes, and the whole head.
std::size_t length_end(const std::array<unsigned char, 14>& head) {
  const unsigned length = head[1] & 0x7F;
  return 2 + (length == 126 ? 2 : length == 127 ? 8 : 0);
}
// At most 2 + 8 + 4 = 14 bytes, the size of the array.
std::size_t head_size(const std::array<unsigned char, 14>& head) {
  return length_end(head) + ((head[1] & 0x80) != 0 ? 4 : 0);
}

bool is_valid_close_code(unsigned code) {
  return (code >= 1000 && code <= 1003) || (code >= 1007 && code <= 1011) || (code >= 3000 && code <= 4999);
}

}  // namespace

bool FrameCheck::judge_head() {
  std::uint64_t length = head_[1] & 0x7F;
  if (length >= 126) {
    length = 0;
    for (std::size_t i = 2; i < length_end(head_); ++i) length = (length << 8) | head_[i];
    if ((length >> 63) != 0) return false;
  }
  payload_left_ = length;
  const unsigned opcode = head_[0] & 0x0F;
  if (opcode == 0x1 || opcode == 0x2) starts_.push_back({length, (head_[0] & 0x80) != 0});
  const bool close = opcode == 0x8;
  code_bytes_ = close ? 0 : 2;  // only a close frame's first two bytes are read
  code_ = 0;
  return true;
}

bool FrameCheck::read(const unsigned char* data, std::size_t size) {
  for (std::size_t at = 0; at < size && !faulty_;) {
    if (head_size_ == 0 && payload_left_ > 0) {
      // The close code, unmasked, as its bytes pass; the rest is skipped.
      for (; code_bytes_ < 2 && at < size && payload_left_ > 0; ++code_bytes_, ++at, --payload_left_) {
        // head_ keeps its bytes after head_size_ returns to 0, so the mask is still there.
        // Unmasked 0x03 then 0xE8 gives 0x03E8, or 1000, which is valid; a payload under two bytes
        // is never judged.
        const unsigned char mask = (head_[1] & 0x80) != 0 ? head_[length_end(head_) + code_bytes_] : 0;
        code_ = (code_ << 8) | static_cast<unsigned char>(data[at] ^ mask);
        if (code_bytes_ == 1 && !is_valid_close_code(code_)) faulty_ = true;
      }
      const auto skip = static_cast<std::size_t>(std::min<std::uint64_t>(payload_left_, size - at));
      payload_left_ -= skip;
      at += skip;
      continue;
    }
    head_[head_size_++] = data[at++];
    // The length is judged before any mask arrives. Below two bytes, head_[1] still belongs to the
    // previous frame.
    if (head_size_ >= 2 && head_size_ == length_end(head_) && !judge_head()) faulty_ = true;
    if (head_size_ >= 2 && head_size_ == head_size(head_)) head_size_ = 0;
  }
  return !faulty_;
}

std::optional<FrameCheck::MessageStart> FrameCheck::take_message_start() {
  if (starts_.empty()) return std::nullopt;
  const MessageStart start = starts_.front();
  starts_.pop_front();
  return start;
}

// The WebSocket library finds this and teardown() by argument-dependent lookup; both act on the
// TCP stream beneath.
void beast_close_socket(CheckedStream& stream) { boost::beast::beast_close_socket(stream.next_layer()); }

void teardown(boost::beast::role_type role, CheckedStream& stream, boost::beast::error_code& ec) {
  using boost::beast::teardown;
  teardown(role, stream.next_layer(), ec);
}

}  // namespace kestrum
