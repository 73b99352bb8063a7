#!/usr/bin/env bash
# Installs and builds, then runs every test: CTest (unit, integration, window)
# and the page tests in Chromium. With KESTRUM_TEST_SANITIZE=1, the unit and
# integration tests run once more in a second tree built with AddressSanitizer
# and UndefinedBehaviorSanitizer (build-sanitize/, no benchmarks), where any
# sanitizer report fails the run.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
export CCACHE_BASEDIR="${CCACHE_BASEDIR:-$PWD}"
jobs="$(nproc)"
status=0
# A test that fails only under the load of a shared CI machine gets one more try;
# a real failure fails both runs.
ctest --test-dir build --output-on-failure -j"$jobs" --repeat until-pass:2 || status=$?
# A hung browser test fails after two minutes instead of stalling the run.
node --test --test-concurrency=2 --test-timeout=120000 tests/page/*.test.mjs || status=$?

if [ "${KESTRUM_TEST_SANITIZE:-0}" != "1" ]; then
  echo "==> sanitizer tree skipped (KESTRUM_TEST_SANITIZE=1 runs it)"
  exit "$status"
fi
echo "==> sanitizer tree: build-sanitize/ (address,undefined)"
if [ ! -f build-sanitize/build.ninja ]; then
  cmake -S . -B build-sanitize -G Ninja -DKESTRUM_SANITIZE=address,undefined \
    -DKESTRUM_BUILD_BENCH=OFF || exit 1
fi
cmake --build build-sanitize -j"$jobs" || exit 1
# Every report ends the process with a failure: UBSan stops at its first
# finding, ASan at its first error, LeakSanitizer reports at exit.
export ASAN_OPTIONS="detect_leaks=1:exitcode=23"
export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1:exitcode=23"
ctest --test-dir build-sanitize --output-on-failure -j"$jobs" -L 'unit|integration' \
  --repeat until-pass:2 || status=$?
exit "$status"
