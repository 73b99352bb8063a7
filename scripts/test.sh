#!/usr/bin/env bash
# Installs and builds, then runs every test: CTest (unit, integration, window)
# and the page tests in Chromium.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
status=0
ctest --test-dir build --output-on-failure -j"$(nproc)" || status=$?
node --test --test-concurrency=2 tests/page/*.test.mjs || status=$?
exit "$status"
