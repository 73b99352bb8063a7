/*
 * Holds the table of commands and carries one request through it. A caller looks the name up with
 * find_command, reads the body with read_arguments in the form that command asks for, and passes
 * the result to run_command, which calls the handler. Binding errors and unwritable JSON come back
 * as a Reply with ok false.
 */
#include "router/command.hpp"

#include <algorithm>

#include "router/args.hpp"
#include "router/command_areas.hpp"

namespace kestrum {

Reply resolve(const Json& value) {
  try {
    return Reply{true, write_json(value)};
  } catch (const nlohmann::json::exception& e) {
    return Reply{false, e.what()};
  }
}

Reply resolve(JsonText text) { return Reply{true, std::move(text.text)}; }

Reply reject(std::string message) { return Reply{false, std::move(message)}; }

const std::vector<Command>& command_table() {
  // Built on first use and constant afterwards, so pointers from find_command stay valid.
  static const std::vector<Command> table = [] {
    std::vector<Command> commands;
    add_analysis_commands(commands);
    add_diffraction_commands(commands);
    add_optim_commands(commands);
    add_tolerance_commands(commands);
    add_materials_commands(commands);
    add_file_commands(commands);
    add_update_commands(commands);
    return commands;
  }();
  return table;
}

// Should two entries share a name, the one added first is found.
const Command* find_command(std::string_view name) {
  const auto& table = command_table();
  auto it = std::find_if(table.begin(), table.end(),
                         [&](const Command& command) { return command.name == name; });
  return it == table.end() ? nullptr : &*it;
}

std::optional<RequestArgs> read_arguments(const Command& command, std::string_view body,
                                          BodyFault* fault) {
  return read_request(body, command.body, fault);
}

Reply run_command(const Command& command, const RequestArgs& args, CommandContext& context) {
  // Checked here once, so commands without keys refuse a non-object too.
  if (!args.object().is_object()) {
    return reject("invalid args for command '" + command.name + "': arguments are not a JSON object");
  }
  try {
    // Only BindError becomes a reply here; other exceptions pass on to the caller.
    return command.handler(args, context);
  } catch (const BindError& e) {
    return reject(e.what());
  }
}

Reply run_command(const Command& command, const Json& args, CommandContext& context) {
  // The wrapper is a temporary that lives until the handler has returned.
  return run_command(command, RequestArgs::borrowing(args), context);
}

std::string command_not_found_message(std::string_view name) {
  return "command '" + std::string(name) + "' not found";
}

}  // namespace kestrum
