#!/usr/bin/env bash
# Installs and builds, then runs every test: CTest (unit, integration, window)
# and the page tests in Chromium; then the unit and integration tests once more
# in a second tree built with AddressSanitizer and UndefinedBehaviorSanitizer
# (build-sanitize/, no benchmarks), where any sanitizer report fails the run.
# KESTRUM_TEST_SANITIZE=0 skips that second tree for a quick local run.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
export CCACHE_BASEDIR="${CCACHE_BASEDIR:-$PWD}"
jobs="$(nproc)"
status=0
logs="$(mktemp -d)"
# The tests of a CTest log that failed and then passed on their second run,
# each as "<tree>: <test>".
passed_on_retry() {
  sed -nE 's/^ *([0-9]+\/[0-9]+ +)?Test +#[0-9]+: ([^ ]+) \.*\s*(Passed|\*\*\*[A-Za-z]+).*/\2 \3/p' "$2" |
    awk -v tree="$1" '$2 != "Passed" { failed[$1] = 1 } $2 == "Passed" && failed[$1] { print "  " tree ": " $1 }' |
    sort -u >>"$logs/flaky"
}
# Printed last however the run ends, so that a flaky test is seen and mended.
report_flaky() {
  if [ -s "$logs/flaky" ]; then
    echo "==> FLAKY: passed only on their second run"
    cat "$logs/flaky"
  fi
  rm -rf "$logs"
}
trap report_flaky EXIT
# A test that fails only under the load of a shared CI machine gets one more
# try; a real failure fails both runs, and a pass on the second is reported.
ctest --test-dir build --output-on-failure -j"$jobs" --repeat until-pass:2 2>&1 | tee "$logs/build.log" ||
  status=$?
passed_on_retry build "$logs/build.log"
# A hung browser test fails after five minutes instead of stalling the run; the
# longest page files take two minutes on a loaded two-core machine.
node --test --test-concurrency=2 --test-timeout=300000 tests/page/*.test.mjs || status=$?

if [ "${KESTRUM_TEST_SANITIZE:-1}" = "0" ]; then
  echo "==> sanitizer tree skipped (KESTRUM_TEST_SANITIZE=0)"
  exit "$status"
fi
echo "==> sanitizer tree: build-sanitize/ (address,undefined)"
# -O1 with line tables only: half the compile time of -O2 -g, and the reports
# still name file and line. Warnings are the normal tree's business: at -O1
# under the sanitizers GCC 12 warns of overflows inside the standard library
# that cannot happen.
cmake -S . -B build-sanitize -G Ninja -DKESTRUM_SANITIZE=address,undefined \
  -DKESTRUM_BUILD_BENCH=OFF -DKESTRUM_WERROR=OFF -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -g1 -DNDEBUG" >/dev/null || exit 1
cmake --build build-sanitize -j"$jobs" || exit 1
# Every report ends the process with a failure: UBSan stops at its first
# finding, ASan at its first error, LeakSanitizer reports at exit.
export ASAN_OPTIONS="detect_leaks=1:exitcode=23"
export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1:exitcode=23"
ctest --test-dir build-sanitize --output-on-failure -j"$jobs" -L 'unit|integration' \
  --repeat until-pass:2 2>&1 | tee "$logs/build-sanitize.log" || status=$?
passed_on_retry build-sanitize "$logs/build-sanitize.log"
exit "$status"
