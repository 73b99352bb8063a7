#!/usr/bin/env bash
# Installs and builds, then runs every test: CTest (unit, integration, window)
# and the page tests in Chromium.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
status=0
# A test that fails only under the load of a shared CI machine gets one more try;
# a real failure fails both runs.
ctest --test-dir build --output-on-failure -j"$(nproc)" --repeat until-pass:2 || status=$?
# A hung browser test fails after two minutes instead of stalling the run.
node --test --test-concurrency=2 --test-timeout=120000 tests/page/*.test.mjs || status=$?
exit "$status"
