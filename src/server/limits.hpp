#pragma once
// The sizes every session holds its requests to, computed once from the one
// bound on what requests hold together, and announced to the page (see
// shell_info_answer) so that it never sends what could not be held.
#include <cstddef>

namespace kestrum {

struct Limits {
  // A request head, and the trailer of a body sent in chunks.
  static constexpr std::size_t kHeadBytes = 64 * 1024;
  // A chunk-size line with its extensions.
  static constexpr std::size_t kChunkLine = 4 * 1024;
  // Bytes read from a connection (and room asked for) at a time.
  static constexpr std::size_t kReadStep = 64 * 1024;

  // What every request holds together: bodies and socket messages as their
  // bytes arrive, the arguments read from them, and answers not yet taken by
  // their peers.
  std::size_t bound = 0;
  // The largest body or socket message. Its arguments take at most twice its
  // size (a long text is kept in the parser's buffer, which grows by
  // doubling), and the three fit in seven eighths of the bound: the last
  // eighth is for the few bytes others hold while they wait, so that two
  // waiters never wait for each other's bytes.
  std::size_t largest_request = 0;
  // A peer whose answers not yet taken pass this share of the bound is not
  // read until it takes them.
  std::size_t unread_answers = 0;

  static Limits for_bound(std::size_t bound) {
    return {bound, (bound - bound / 8) / 3, bound / 8};
  }
  // The room a request is promised before its body is read: the body and the
  // arguments read from it.
  static std::size_t request_room(std::size_t body_bytes) { return 3 * body_bytes; }
};

}  // namespace kestrum
