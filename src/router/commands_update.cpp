// Bindings of the update commands. Their bodies are not built yet: once bound,
// they answer "not available yet".
#include "router/args.hpp"
#include "router/command_areas.hpp"

namespace kestrum {

void add_update_commands(std::vector<Command>& table) {
  table.push_back({"update_check", Runs::main_thread, [](const Json&, CommandContext&) {
                     return not_available_yet("update_check");
                   }});
  table.push_back({"update_download_only", Runs::main_thread, [](const Json& json, CommandContext&) {
                     const ArgReader args(json, "update_download_only");
                     [[maybe_unused]] const std::string url = args.text("downloadUrl");
                     return not_available_yet("update_download_only");
                   }});
  table.push_back({"update_install_downloaded", Runs::main_thread,
                   [](const Json&, CommandContext&) {
                     return not_available_yet("update_install_downloaded");
                   }});
}

}  // namespace kestrum
