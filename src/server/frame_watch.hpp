#pragma once
// The bytes a command socket receives, watched frame by frame before the
// WebSocket library reads them. A frame whose 64-bit length has its top bit
// set (a protocol error the library lets through), or whose message could
// never be held, is kept from the library, unread, and reported: the session
// answers what it read before, then closes with 1002 or 1009. After a message
// too large to hold, what the peer still sends is read and dropped until its
// own close frame: a connection closed with bytes unread is reset, and the
// peer would lose our close frame with it.
#include <boost/asio/post.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/core/role.hpp>

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <utility>
#include <vector>

namespace kestrum {

class FrameScanner {
 public:
  enum class Verdict { fine, bad_length, too_large };
  struct Scan {
    std::size_t passed;  // bytes that may go on (all of them when fine)
    Verdict verdict;
    std::size_t scanned;  // bytes looked at (all of them when fine)
  };
  explicit FrameScanner(std::size_t max_message) : max_message_(max_message) {}
  // Looks at the next `size` bytes received; once a verdict is not fine,
  // nothing further is passed.
  Scan scan(const unsigned char* data, std::size_t size);
  // After a too_large verdict: walks the next `size` bytes frame by frame,
  // to be dropped; true once the peer's close frame has passed whole.
  bool drain(const unsigned char* data, std::size_t size);

 private:
  Verdict judge_head();

  std::size_t max_message_;
  std::array<unsigned char, 14> head_{};
  std::size_t head_size_ = 0;
  std::uint64_t payload_left_ = 0;
  std::uint64_t message_size_ = 0;  // data frames of the message being read
  Verdict verdict_ = Verdict::fine;
  bool peer_closing_ = false;  // the frame being drained is the peer's close
  bool peer_closed_ = false;
};

// The socket's stream as the WebSocket library sees it: the connection,
// with what it reads passed through a FrameScanner.
class WatchedStream {
 public:
  using next_layer_type = boost::beast::tcp_stream;
  using executor_type = next_layer_type::executor_type;
  using Refused = std::function<void(FrameScanner::Verdict)>;

  WatchedStream(next_layer_type stream, std::size_t max_message)
      : next_(std::move(stream)), scanner_(max_message) {}
  // Told (on the reading strand) of a frame kept from the library; `owner`
  // is kept alive while the stream drains the peer's bytes.
  void on_refused(Refused refused, std::weak_ptr<void> owner) {
    refused_ = std::move(refused);
    owner_ = std::move(owner);
  }

  executor_type get_executor() { return next_.get_executor(); }
  next_layer_type& next_layer() { return next_; }

  template <class Buffers, class Handler>
  void async_read_some(const Buffers& buffers, Handler&& handler) {
    if (stopped_) return stall(std::forward<Handler>(handler));
    next_.async_read_some(buffers, [this, buffers, handler = std::forward<Handler>(handler)](
                                       boost::beast::error_code ec, std::size_t bytes) mutable {
      if (!ec && !pass_on(buffers, bytes)) return stall(std::move(handler));
      handler(ec, bytes);
    });
  }

  template <class Buffers, class Handler>
  void async_write_some(const Buffers& buffers, Handler&& handler) {
    next_.async_write_some(buffers, [this, handler = std::forward<Handler>(handler)](boost::beast::error_code ec,
                                                                                   std::size_t bytes) mutable {
      if (release_after_write_) {
        close_written_ = true;
        release_when_drained();
      }
      handler(ec, bytes);
    });
  }

  // Once the next write (the close frame) has left, and the peer's close has
  // been drained after a message too large, the read kept waiting since a
  // refusal ends, so the library tears the connection down.
  void release_after_next_write() { release_after_write_ = true; }
  // Drops the read kept waiting without ending it (the server is stopping).
  void drop_stalled() { stalled_ = nullptr; }

 private:
  template <class Buffers>
  bool pass_on(const Buffers& buffers, std::size_t& bytes) {
    const std::size_t bytes_read = bytes;
    std::size_t seen = 0;
    for (auto it = boost::asio::buffer_sequence_begin(buffers); it != boost::asio::buffer_sequence_end(buffers) && seen < bytes; ++it) {
      const boost::asio::const_buffer buffer = *it;
      const std::size_t size = std::min(bytes - seen, buffer.size());
      const auto scan = scanner_.scan(static_cast<const unsigned char*>(buffer.data()), size);
      if (scan.verdict != FrameScanner::Verdict::fine) {
        bytes = seen + scan.passed;
        stopped_ = true;
        if (scan.verdict == FrameScanner::Verdict::too_large) {
          bool closed = scanner_.drain(static_cast<const unsigned char*>(buffer.data()) + scan.scanned, size - scan.scanned);
          for (++it, seen += size; !closed && it != boost::asio::buffer_sequence_end(buffers) && seen < bytes_read; ++it) {
            const boost::asio::const_buffer rest = *it;
            const std::size_t rest_size = std::min(bytes_read - seen, rest.size());
            closed = scanner_.drain(static_cast<const unsigned char*>(rest.data()), rest_size);
            seen += rest_size;
          }
          if (!closed) drain_more(owner_.lock());
        }
        if (refused_) refused_(scan.verdict);
        return bytes > 0;
      }
      seen += size;
    }
    return true;
  }
  template <class Handler>
  void stall(Handler&& handler) {
    auto shared = std::make_shared<std::decay_t<Handler>>(std::forward<Handler>(handler));
    stalled_ = [shared] { (*shared)(boost::asio::error::eof, 0); };
  }
  void drain_more(std::shared_ptr<void> keep) {
    draining_ = true;
    drained_.resize(16384);
    next_.async_read_some(boost::asio::buffer(drained_), [this, keep](boost::beast::error_code ec, std::size_t bytes) {
      if (!ec && !scanner_.drain(drained_.data(), bytes)) return drain_more(keep);
      draining_ = false;
      release_when_drained();
    });
  }
  void release_when_drained() {
    if (!close_written_ || draining_ || !stalled_) return;
    boost::asio::post(next_.get_executor(), std::exchange(stalled_, nullptr));
  }

  next_layer_type next_;
  FrameScanner scanner_;
  Refused refused_;
  std::weak_ptr<void> owner_;
  bool stopped_ = false;
  bool release_after_write_ = false;
  bool close_written_ = false;
  bool draining_ = false;
  std::vector<unsigned char> drained_;  // sized on the first drain
  std::function<void()> stalled_;
};

void beast_close_socket(WatchedStream& stream);
void teardown(boost::beast::role_type role, WatchedStream& stream, boost::beast::error_code& ec);
template <class Handler>
void async_teardown(boost::beast::role_type role, WatchedStream& stream, Handler&& handler) {
  using boost::beast::async_teardown;
  async_teardown(role, stream.next_layer(), std::forward<Handler>(handler));
}

}  // namespace kestrum
