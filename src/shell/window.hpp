#pragma once
// The desktop window: GTK3 with a WebKitGTK view of the page served by the
// loopback server.
#include <functional>

#include "server/loopback_server.hpp"

namespace kestrum {

// Opens window "main", serves the page to it and runs the GTK loop until the
// window closes. `setup_hook` runs once the window exists and before the
// server answers anything. Returns the process exit status.
int run_window(ServerConfig config, const std::function<void()>& setup_hook);

}  // namespace kestrum
