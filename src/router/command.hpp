#pragma once
// The command table: one record per command the page can invoke, with how its
// body is read, how its arguments are bound, where it runs, who may stop it
// and the work a request of it asks for.
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "router/json.hpp"
#include "router/request_body.hpp"
#include "lumic/run_control.hpp"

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

// What a body gets besides its arguments: where its progress events go, and
// the control of its run (its stop and work meter), which it hands to every
// piece that can take long.
struct CommandContext {
  EventSink& events;
  RunControl& run;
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

// Where a request runs: on the command thread in arrival order, on the file
// thread in arrival order (reads and saves, which never wait behind an
// analysis), on the task pool (the long runs), or at once on the thread that
// received it (the stops, which only raise other runs' stops).
enum class Runs { main_thread, file_thread, task, at_once };

// A handler binds its keys with ArgReader (throwing BindError at the first bad
// key), runs the body and answers. It takes the request as read from its body
// (lists possibly read straight into records).
using CommandHandler = std::function<Reply(const RequestArgs& args, CommandContext& context)>;

// The work of one request, estimated from its arguments before it runs
// (crossings, see run/run_control.hpp): the whole of it, and for a run that
// goes on until the user stops it, one of its iterations.
struct WorkEstimate {
  double total = 0.0;
  double iteration = 0.0;
};
class UnboundArgs;  // router/work_budget.hpp
using WorkEstimator = std::function<WorkEstimate(const UnboundArgs& in)>;

// What a request is held to before it runs: its whole work within the limit
// of where it runs, or (a run as long as the user wants) each iteration
// within the command thread's, so that its progress and its stop come soon.
enum class Budget { whole, per_iteration };

struct Command {
  std::string name;
  Runs runs = Runs::main_thread;
  CommandHandler handler;
  // Who besides its requester may stop a run of this command.
  StopGroup stopped_by = StopGroup::requester;
  // The group of runs a request of this command stops, as it arrives.
  std::optional<StopGroup> stops = std::nullopt;
  // The work a request asks for (none: its lists' limits keep it small), and
  // what the user can ask fewer of when it is too much.
  WorkEstimator estimate = {};
  std::string_view fewer = {};
  Budget budget = Budget::whole;
  // How its body is read.
  BodyForm body = BodyForm::plain;
  // Whether a request of it runs once read, even when its requester has gone
  // or the program is stopping (the saves); the others are then answered
  // without running.
  bool always_completes = false;
  // Whether a request that its requester sends again, with the same
  // arguments, while the first one waits or runs, gets the first one's answer
  // instead of a run of its own (the long analyses, which a page's refresh
  // may send twice).
  bool repeat_shares_answer = false;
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
