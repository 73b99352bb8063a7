#pragma once
// The command table: every named command the page can invoke, how its
// arguments are bound, and where it runs.
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "router/json.hpp"
#include "router/request_body.hpp"

namespace kestrum {

// Receives progress events ("opt-progress", "tol-progress", "sens-progress", "update-progress") for the page.
class EventSink {
 public:
  virtual ~EventSink() = default;
  virtual void emit(std::string_view event, const Json& payload) = 0;
};

// An EventSink that drops everything (headless callers, tests).
class NullEventSink final : public EventSink {
 public:
  void emit(std::string_view, const Json&) override {}
};

struct CommandContext {
  EventSink& events;
};

// The answer to one request: a JSON text that resolves the page's promise, or
// an error text that rejects it.
struct Reply {
  bool ok = false;
  std::string text;
};

// Writes `value` as compact JSON; a value that cannot be written (bad UTF-8)
// becomes a rejection with the writer's message.
Reply resolve(const Json& value);
// A record already written as text.
Reply resolve(JsonText text);
Reply reject(std::string message);

enum class Runs { main_thread, task };

// A handler binds its keys with ArgReader (throwing BindError at the first bad
// key), runs the body and answers. It takes the request as read from its body
// (lists possibly read straight into records).
using CommandHandler = std::function<Reply(const RequestArgs& args, CommandContext& context)>;

struct Command {
  std::string name;
  Runs runs = Runs::main_thread;
  CommandHandler handler;
  // Whether the page's Stop (`stop_optimization`) ends a task of this command
  // (optimisation and tolerancing), or only its requester's leaving and the
  // pool's need of its thread do (analyses that the page refreshes).
  bool user_can_stop = true;
  // Whether a request of it runs once read, even when its requester has gone
  // or the program is stopping (the saves); the others are then answered
  // without running.
  bool always_completes = false;
};

// Every command, built once.
const std::vector<Command>& command_table();

// Whole-name, case-sensitive lookup; nullptr when no command bears the name.
const Command* find_command(std::string_view name);

// The arguments of a request to `command`, read from its body as its handler
// takes them; none when refused (`fault` says why).
std::optional<RequestArgs> read_arguments(const Command& command, std::string_view body,
                                          BodyFault* fault = nullptr);

// Binds and runs one command on the calling thread; a binding failure is
// answered with its invalid-arguments message.
Reply run_command(const Command& command, const RequestArgs& args, CommandContext& context);
// The same for an argument object built in code.
Reply run_command(const Command& command, const Json& args, CommandContext& context);

// The rejection for a name that no command bears.
std::string command_not_found_message(std::string_view name);

}  // namespace kestrum
