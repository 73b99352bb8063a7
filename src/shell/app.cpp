#include "shell/app.hpp"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "demo/demo_export.hpp"
#include "optim/stop_flag.hpp"
#include "shell/entry.hpp"
#include "shell/loopback_server.hpp"
#include "shell/setup.hpp"
#include "shell/window.hpp"

namespace kestrum {
namespace {

// None, with the reason on standard error, when the user has no private
// folder for the page store.
std::optional<ServerConfig> server_config(std::uint16_t port) {
  ServerConfig config;
  config.port = port;
  config.report_url = checked_report_url(std::getenv("KESTRUM_REPORT_URL"));
  auto storage_file = default_storage_file();
  if (auto* refusal = std::get_if<std::string>(&storage_file)) {
    std::cerr << "kestrum: " << *refusal << "; set HOME to a folder of yours" << std::endl;
    return std::nullopt;
  }
  config.storage_file = std::get<std::filesystem::path>(storage_file);
  config.settle_saves_on_stop = true;
  const char* log = std::getenv("KESTRUM_LOG_COMMANDS");
  config.log_commands = log != nullptr && std::string_view(log) == "1";
  return config;
}

void run_setup_hook() {
  if (const auto dir = executable_dir()) setup_app(*dir);
}

// A write past RLIMIT_FSIZE must fail with EFBIG ("File too large") and leave
// the target as it was, not end the process; a write to a closed connection
// fails with EPIPE.
void ignore_write_signals() {
  std::signal(SIGPIPE, SIG_IGN);
  std::signal(SIGXFSZ, SIG_IGN);
}

// `--serve [port]`: the server alone until SIGINT or SIGTERM.
int serve_only(ServerConfig config) {
  // Block the stop signals before any thread exists, so every thread inherits
  // the mask and only sigwait below receives them.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  sigaddset(&stop_signals, SIGHUP);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

  run_setup_hook();
  LoopbackServer server(std::move(config));
  try {
    server.start();
  } catch (const std::exception& e) {
    std::cerr << "error while running the application: " << e.what() << std::endl;
    return 1;
  }
  std::cout << "Serving Kestrum at " << server.base_url() << std::endl;

  int received = 0;
  sigwait(&stop_signals, &received);
  request_optimization_stop();
  server.stop();
  std::fflush(nullptr);
  std::_Exit(0);  // running tasks are not waited for
}

}  // namespace

int run_app(int argc, char** argv) {
  ignore_write_signals();
  const std::vector<std::string> args(argv, argv + argc);
  const EntryChoice choice = choose_entry(args);
  switch (choice.mode) {
    case EntryChoice::Mode::demo_export:
      return run_demo_export(choice.demo_dir);
    case EntryChoice::Mode::invalid_port:
      std::cerr << "invalid port: " << choice.bad_port << std::endl;
      return 2;
    case EntryChoice::Mode::serve:
    case EntryChoice::Mode::window:
      break;
  }
  auto config = server_config(choice.mode == EntryChoice::Mode::serve ? choice.port : 0);
  if (!config) return 1;
  if (choice.mode == EntryChoice::Mode::serve) return serve_only(std::move(*config));
  return run_window(std::move(*config), run_setup_hook);
}

}  // namespace kestrum
