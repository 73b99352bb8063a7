#pragma once
// The two framing faults of a page's command socket that the WebSocket
// library lets through: a 64-bit frame length with its top bit set, and a
// close code outside 1000-1003, 1007-1011 and 3000-4999. The socket's bytes
// are watched as the library reads them; a read that holds such a fault
// ends with errc::protocol_error before the library sees it, and the session
// answers with the close code 1002 itself.
//
// The same watch notes where each data message begins, and the length its
// first frame announces: the session asks for a message's room before it
// reads it, as an HTTP session does with a body's announced length.
#include <boost/beast/core/role.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/system/error_code.hpp>

#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <string_view>
#include <utility>

namespace kestrum {

class FrameCheck {
 public:
  struct MessageStart {
    std::uint64_t length;  // of its first frame
    bool whole;            // its first frame is its only one
  };

  // Looks at the next `size` bytes the peer sent; false at the first fault
  // (and from then on).
  bool read(const unsigned char* data, std::size_t size);
  // The data messages begun in what was looked at, oldest first.
  std::optional<MessageStart> take_message_start();

 private:
  bool judge_head();  // once a head is whole

  std::array<unsigned char, 14> head_{};
  std::size_t head_size_ = 0;
  std::uint64_t payload_left_ = 0;
  std::size_t code_bytes_ = 0;  // of a close frame's payload seen so far (at most 2)
  unsigned code_ = 0;
  bool faulty_ = false;
  std::deque<MessageStart> starts_;
};

// The socket's stream as the WebSocket library sees it.
class CheckedStream {
 public:
  using next_layer_type = boost::beast::tcp_stream;
  using executor_type = next_layer_type::executor_type;

  explicit CheckedStream(next_layer_type stream) : next_(std::move(stream)) {}
  executor_type get_executor() { return next_.get_executor(); }
  next_layer_type& next_layer() { return next_; }
  // Bytes handed to the library with the opening handshake, which it reads
  // without this stream: false at a fault.
  bool check(std::string_view bytes) {
    return check_.read(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
  }
  std::optional<FrameCheck::MessageStart> take_message_start() { return check_.take_message_start(); }

  template <class Buffers, class Handler>
  void async_read_some(const Buffers& buffers, Handler&& handler) {
    next_.async_read_some(buffers, [this, buffers, handler = std::forward<Handler>(handler)](
                                       boost::beast::error_code ec, std::size_t bytes) mutable {
      std::size_t seen = 0;
      for (auto it = boost::asio::buffer_sequence_begin(buffers);
           !ec && it != boost::asio::buffer_sequence_end(buffers) && seen < bytes; ++it) {
        const boost::asio::const_buffer buffer = *it;
        const std::size_t size = std::min(bytes - seen, buffer.size());
        if (!check_.read(static_cast<const unsigned char*>(buffer.data()), size)) {
          ec = make_error_code(boost::system::errc::protocol_error);
        }
        seen += size;
      }
      handler(ec, bytes);
    });
  }

  template <class Buffers, class Handler>
  void async_write_some(const Buffers& buffers, Handler&& handler) {
    next_.async_write_some(buffers, std::forward<Handler>(handler));
  }

 private:
  next_layer_type next_;
  FrameCheck check_;
};

void beast_close_socket(CheckedStream& stream);
void teardown(boost::beast::role_type role, CheckedStream& stream, boost::beast::error_code& ec);
template <class Handler>
void async_teardown(boost::beast::role_type role, CheckedStream& stream, Handler&& handler) {
  using boost::beast::async_teardown;
  async_teardown(role, stream.next_layer(), std::forward<Handler>(handler));
}

}  // namespace kestrum
