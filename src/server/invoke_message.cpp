/*
 * Splits a page's command message into its parts and builds the texts sent back, keeping no state
 * between calls.
 */
#include "server/invoke_message.hpp"

#include "lumic/unicode_upper.hpp"
#include "router/event_hub.hpp"

namespace kestrum {

std::optional<InvokeMessage> split_invoke_message(std::string_view message) {
  const std::size_t line_end = message.find('\n');
  if (line_end == std::string_view::npos) return std::nullopt;
  const std::string_view line = message.substr(0, line_end);
  const std::size_t space = line.find(' ');
  // The first space splits the line: "7 save all\n{}" gives id "7", name "save all" and body "{}".
  // An empty id or name, or a line over 512 bytes, gives none.
  if (space == 0 || space == std::string_view::npos || space + 1 == line.size() || line.size() > 512) {
    return std::nullopt;
  }
  // These views point into message, whose bytes must outlive them.
  return InvokeMessage{line.substr(0, space), line.substr(space + 1), message.substr(line_end + 1)};
}

std::string socket_event_message(std::string_view id, std::string_view event, const Json& payload) {
  const std::string data = event_payload_text(payload);
  std::string message;
  // The 8 is " event " (7) and the newline.
  message.reserve(id.size() + event.size() + data.size() + 8);
  message.append(id).append(" event ").append(event).append("\n").append(data);
  return message;
}

std::string socket_answer_head(std::string_view id, bool ok) {
  return std::string(id).append(ok ? " 200\n" : " 400\n");
}

std::string as_utf8(std::string_view text) {
  return lumic::is_valid_utf8(text) ? std::string(text) : lumic::lossy_utf8(text);
}

}  // namespace kestrum
