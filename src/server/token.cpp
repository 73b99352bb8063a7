/*
 * Makes the access token from kernel randomness, as text that fits in a URL path, and compares
 * secrets without stopping at the first difference.
 */
#include "server/token.hpp"

#include <sys/random.h>

#include <cerrno>
#include <stdexcept>

namespace kestrum {

std::string base64url(std::string_view bytes) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  out.reserve((bytes.size() * 4 + 2) / 3);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    // Through unsigned char, since a negative char would spread its sign bits over the other
    // bytes.
    const unsigned v = (static_cast<unsigned char>(bytes[i]) << 16) |
                       (static_cast<unsigned char>(bytes[i + 1]) << 8) |
                       static_cast<unsigned char>(bytes[i + 2]);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  const std::size_t rest = bytes.size() - i;
  // One byte left over gives two characters, two give three: 32 bytes are ten groups (40
  // characters) and two bytes, 43 in all.
  if (rest > 0) {
    unsigned v = static_cast<unsigned char>(bytes[i]) << 16;
    if (rest == 2) v |= static_cast<unsigned char>(bytes[i + 1]) << 8;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    if (rest == 2) out += kAlphabet[(v >> 6) & 63];
  }
  return out;
}

std::string make_token() {
  char buffer[32];
  std::size_t filled = 0;
  // A call may bring fewer bytes than asked for or be interrupted, so it is repeated until the
  // buffer is full.
  while (filled < sizeof buffer) {
    const ssize_t got = getrandom(buffer + filled, sizeof buffer - filled, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      throw std::runtime_error("no random source for the access token");
    }
    filled += static_cast<std::size_t>(got);
  }
  return base64url(std::string_view(buffer, sizeof buffer));
}

bool constant_time_equal(std::string_view a, std::string_view b) {
  // Unequal lengths already decide the result, yet the shorter length is still compared to its
  // end.
  unsigned char diff = a.size() == b.size() ? 0 : 1;
  const std::size_t n = a.size() < b.size() ? a.size() : b.size();
  for (std::size_t i = 0; i < n; ++i) {
    diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  }
  return diff == 0;
}

}  // namespace kestrum
