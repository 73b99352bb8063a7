#!/usr/bin/env bash
# Installs and builds, then runs every test. build/ holds the program, which
# the window smoke test and the page tests in Chromium use; the unit and
# integration tests run in a second tree built with AddressSanitizer and
# UndefinedBehaviorSanitizer (build-sanitize/, no benchmarks), where any
# sanitizer report fails the run. Each test runs once: the sanitizer tree
# runs the same tests with more checks, and building and running them in
# both trees was a fifth of a run's processor time; only the tests that
# measure memory run in build/ (see memory_tests).
# The sanitizer tree is built before any test runs, with the processors to
# itself; its tests then run beside the page tests, which wait on programs
# and the browser often enough to leave room for them, and the other way
# round.
# KESTRUM_TEST_SANITIZE=0 skips that second tree for a quick local run: the
# unit and integration tests then run in build/.
# build/ and the page files give a failed test one more run; the sanitizer
# tree does not. Ends with the tests that passed only on their second run
# (FLAKY) and the time of each stage.
set -euo pipefail
cd "$(dirname "$0")/.."
logs="$(mktemp -d)"
jobs="$(nproc)"
# Page test files at a time: each one waits on its browser and program about
# as long as it computes, so four keep two processors busy.
page_jobs=4
sanitize="${KESTRUM_TEST_SANITIZE:-1}"
status=0
sanitize_pid=""

# "<stage> <seconds>" lines, in order.
note_time() { printf '%-46s %5d s\n' "$1" "$2" >>"$logs/times"; }

# Printed last however the run ends, so that a flaky test is seen and mended.
finish() {
  if [ -n "$sanitize_pid" ]; then kill -- "-$sanitize_pid" 2>/dev/null || true; fi
  if [ -s "$logs/flaky" ]; then
    echo "==> FLAKY: passed only on their second run"
    cat "$logs/flaky"
  fi
  if [ -s "$logs/times" ]; then
    echo "==> stage times"
    cat "$logs/times"
  fi
  rm -rf "$logs"
}
trap finish EXIT

# The tests of a CTest log that failed and then passed on their second run,
# each as "<tree>: <test>".
passed_on_retry() {
  sed -nE 's/^ *([0-9]+\/[0-9]+ +)?Test +#[0-9]+: ([^ ]+) \.*\s*(Passed|\*\*\*[A-Za-z]+).*/\2 \3/p' "$2" |
    awk -v tree="$1" '$2 != "Passed" { failed[$1] = 1 } $2 == "Passed" && failed[$1] { print "  " tree ": " $1 }' |
    sort -u >>"$logs/flaky"
}

# Runs CTest on a tree with the given --repeat options, if any; a pass on a
# second try is reported as FLAKY.
run_ctest() {
  local tree=$1
  shift
  local t0=$SECONDS rc=0
  ctest --test-dir "$tree" --output-on-failure -j"$jobs" "$@" 2>&1 | tee "$logs/$tree.log" || rc=$?
  passed_on_retry "$tree" "$logs/$tree.log"
  note_time "ctest $tree $*" $((SECONDS - t0))
  return $rc
}

# The sanitizer tree: -O1 with line tables only, half the compile time of
# -O2 -g, and the reports still name file and line. Warnings are the normal
# tree's business: at -O1 under the sanitizers GCC 12 warns of overflows
# inside the standard library that cannot happen.
build_sanitize_tree() {
  cmake -S . -B build-sanitize -G Ninja -DKESTRUM_SANITIZE=address,undefined \
    -DKESTRUM_BUILD_BENCH=OFF -DKESTRUM_WERROR=OFF \
    -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -g1 -DNDEBUG" >/dev/null &&
    cmake --build build-sanitize
}

# The sanitizer tree's tests. Every report ends the process with a failure:
# UBSan stops at its first finding, ASan at its first error, LeakSanitizer
# reports at exit. No second try: a race the sanitizers caught once is a
# fault, however rarely it shows. The memory tests run in build/ only (see
# memory_tests): here they would do all their work and skip their measures.
run_sanitize_tests() {
  export ASAN_OPTIONS="detect_leaks=1:exitcode=23"
  export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1:exitcode=23"
  run_ctest build-sanitize -L 'unit|integration' -E "$memory_tests"
}

# The tests that measure the program's memory skip their measures in the
# sanitizer tree, whose allocator adds red zones and keeps freed memory in
# quarantine: they run in build/, on the allocator the program runs on. So
# does the one that counts a request's allocations itself: its 38 MiB bodies
# took thirty times as long under the sanitizers, and the reading it measures
# is tested there by the request reading tests; and so do the concurrent
# saves on one shared processor, whose load would take the sanitizer tree
# many minutes to give. Their programs, and the tests by name.
memory_programs=(unit_run_idle_trim_test unit_router_request_memory_test integration_request_reading_test
  integration_transport_memory_test integration_transport_saves_test
  integration_shell_hostile_test integration_shell_idle_memory_test)
memory_tests='^(IdleTrimmer[.]TheTrimGivesBack|ProcessMemory[.]FreedMemoryIsReused|RequestMemory[.]BodiesOf38MiB|RequestReading[.]BodiesOf38MiB|Hostile[.]CustomGlassNamesAreBounded|Hostile[.]IdleMemoryReturns|IdleMemory[.]|LongRunMemory[.]|TransportMemory[.]|TransportLoad[.])'

t0=$SECONDS
if [ "$sanitize" != "0" ]; then
  # The program, the one test that runs only in build/ and the memory
  # tests; the sanitizer tree builds the rest.
  bash scripts/setup.sh kestrum embed_page_test "${memory_programs[@]}"
  build_labels=(-L 'window|generator')
else
  bash scripts/setup.sh
  build_labels=()
fi
note_time "setup: packages, npm, build/" $((SECONDS - t0))
export CCACHE_BASEDIR="${CCACHE_BASEDIR:-$PWD}"

if [ "$sanitize" != "0" ]; then
  echo "==> sanitizer tree: build-sanitize/ (address,undefined)"
  t0=$SECONDS
  build_sanitize_tree || { echo "==> sanitizer tree: build failed"; exit 1; }
  note_time "sanitizer build" $((SECONDS - t0))
fi

# A test that fails only under the load of a shared CI machine gets one more
# try here; a real failure fails both runs.
run_ctest build "${build_labels[@]}" --repeat until-pass:2 || status=$?
if [ "$sanitize" != "0" ]; then
  run_ctest build -R "$memory_tests" --no-tests=error --repeat until-pass:2 || status=$?
fi

if [ "$sanitize" != "0" ]; then
  echo "==> sanitizer tree: its tests run beside the page tests; their log follows the page tests"
  # A process group of its own, so that an interrupted run ends them too.
  export -f run_ctest passed_on_retry note_time run_sanitize_tests
  export logs jobs memory_tests
  setsid bash -c 'set -o pipefail; run_sanitize_tests >"$logs/sanitize-tests.out" 2>&1; echo $? >"$logs/sanitize-tests.rc"' &
  sanitize_pid=$!
fi

echo "==> page tests: $page_jobs files at a time"
t0=$SECONDS
node tests/page/run_files.mjs --jobs "$page_jobs" --flaky-file "$logs/flaky" || status=$?
note_time "page tests" $((SECONDS - t0))

if [ "$sanitize" = "0" ]; then
  echo "==> sanitizer tree skipped (KESTRUM_TEST_SANITIZE=0)"
  exit "$status"
fi
echo "==> sanitizer tree: its tests"
t0=$SECONDS
wait "$sanitize_pid" || true
sanitize_pid=""
cat "$logs/sanitize-tests.out"
note_time "  sanitizer tests after the page tests" $((SECONDS - t0))
[ "$(cat "$logs/sanitize-tests.rc" 2>/dev/null)" = "0" ] || status=1
exit "$status"
