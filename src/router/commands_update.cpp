// Bindings of the update commands; they run with the compiled-in settings.
// The check and the download wait on the network, so they run as tasks: the
// command thread answers analyses meanwhile, and a stop, the requester's
// leaving or `update_stop` ends their transfer at once.
#include <cstdint>
#include <string>
#include <variant>

#include "router/args.hpp"
#include "router/command_areas.hpp"
#include "router/update_json.hpp"
#include "update/update_commands.hpp"

namespace kestrum {
namespace {

// Stops with the run (its requester's leaving, `update_stop`); reports the
// download's progress as "update-progress" events.
UpdateWatch watch_for(CommandContext& context) {
  UpdateWatch watch;
  watch.run = &context.run;
  watch.progress = [&context](std::uint64_t received, std::uint64_t total) {
    context.events.emit("update-progress", update_progress_json(received, total));
  };
  return watch;
}

Reply run_update_check(const RequestArgs&, CommandContext& context) {
  return resolve(update_info_json(update_check(product_update_settings(), watch_for(context))));
}

Reply run_update_download_only(const RequestArgs& json, CommandContext& context) {
  const ArgReader args(json, "update_download_only");
  const std::string url = args.text("downloadUrl");
  auto result = update_download_only(product_update_settings(), url, watch_for(context));
  if (auto* error = std::get_if<UpdateError>(&result)) return reject(std::move(error->message));
  return resolve(Json(std::move(std::get<std::string>(result))));
}

Reply run_update_install_downloaded(const RequestArgs&, CommandContext&) {
  if (auto error = update_install_downloaded(product_update_settings())) return reject(std::move(error->message));
  return resolve(Json(nullptr));
}


}  // namespace

void add_update_commands(std::vector<Command>& table) {
  // The optimiser's Stop is not theirs: `update_stop` and closing the prompt are.
  table.push_back(
      {.name = "update_check", .runs = Runs::task, .handler = run_update_check, .stopped_by = StopGroup::update});
  table.push_back({.name = "update_download_only",
                   .runs = Runs::task,
                   .handler = run_update_download_only,
                   .stopped_by = StopGroup::update});
  table.push_back({.name = "update_install_downloaded", .handler = run_update_install_downloaded});
  // The runner stops the transfers as the request arrives.
  table.push_back({.name = "update_stop",
                   .runs = Runs::at_once,
                   .handler = [](const RequestArgs&, CommandContext&) { return resolve(Json(nullptr)); },
                   .stops = StopGroup::update});
}

}  // namespace kestrum
