#pragma once
// The page's command channel carries every invoke as one WebSocket text
// message each way. A request is "<id> <command name>\n<argument JSON>"; its
// answer "<id> 200\n<answer JSON>" or "<id> 400\n<error text>"; its progress
// events, ahead of the answer, "<id> event <name>\n<payload JSON>". Answers
// may come in any order (task commands run beside the command thread).
#include <optional>
#include <string>
#include <string_view>

#include "router/json.hpp"

namespace kestrum {

struct InvokeMessage {
  std::string_view id;
  std::string_view name;
  std::string_view body;
};
// None when the message is not in that form.
std::optional<InvokeMessage> split_invoke_message(std::string_view message);

// "<id> event <name>\n<payload JSON>"; an unwritable payload becomes null.
std::string socket_event_message(std::string_view id, std::string_view event, const Json& payload);

// The head of an answer, "<id> 200\n" or "<id> 400\n": its text follows (sent
// beside it, never copied behind it).
std::string socket_answer_head(std::string_view id, bool ok);

// The text itself when it is UTF-8, else with its bad bytes replaced: a
// browser drops a socket whose text frame is not UTF-8.
std::string as_utf8(std::string_view text);

}  // namespace kestrum
