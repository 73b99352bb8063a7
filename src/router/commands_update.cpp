// Bindings of the update commands; they run with the compiled-in settings.
#include <string>
#include <variant>

#include "router/args.hpp"
#include "router/command_areas.hpp"
#include "router/update_json.hpp"
#include "update/update_commands.hpp"

namespace kestrum {
namespace {

Reply run_update_check(const RequestArgs&, CommandContext&) {
  return resolve(update_info_json(update_check(product_update_settings())));
}

Reply run_update_download_only(const RequestArgs& json, CommandContext&) {
  const ArgReader args(json, "update_download_only");
  const std::string url = args.text("downloadUrl");
  auto result = update_download_only(product_update_settings(), url);
  if (auto* error = std::get_if<UpdateError>(&result)) return reject(std::move(error->message));
  return resolve(Json(std::move(std::get<std::string>(result))));
}

Reply run_update_install_downloaded(const RequestArgs&, CommandContext&) {
  if (auto error = update_install_downloaded(product_update_settings())) return reject(std::move(error->message));
  return resolve(Json(nullptr));
}

}  // namespace

void add_update_commands(std::vector<Command>& table) {
  table.push_back({"update_check", Runs::main_thread, run_update_check});
  table.push_back({"update_download_only", Runs::main_thread, run_update_download_only});
  table.push_back({"update_install_downloaded", Runs::main_thread, run_update_install_downloaded});
}

}  // namespace kestrum
