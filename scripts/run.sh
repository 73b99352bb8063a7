#!/usr/bin/env bash
# Installs, builds and starts Kestrum: the window when a display exists,
# otherwise the page server for a browser.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
if [ -n "${DISPLAY:-}" ] || [ -n "${WAYLAND_DISPLAY:-}" ]; then
  exec build/kestrum "$@"
fi
echo "No display found: open the address below in a browser."
exec build/kestrum --serve "$@"
