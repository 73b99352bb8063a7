#!/usr/bin/env bash
# Starts the program under the virtual display and checks that it stops cleanly.
set -euo pipefail
exe="$1"
"$exe" >/dev/null
