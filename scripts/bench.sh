#!/usr/bin/env bash
# Builds an optimised tree in build-release/, runs every benchmark (native and
# page, the page ones against the optimised program) and writes all results to
# build-release/bench-results.json, then prints one line per target: figure,
# target, met or missed. Benchmarks report, never fail.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
cmake -S . -B build-release -G Ninja -DCMAKE_BUILD_TYPE=Release -DCMAKE_CXX_FLAGS_RELEASE="-O2 -DNDEBUG" \
  -DKESTRUM_BUILD_TESTS=OFF -DKESTRUM_SANITIZE=
cmake --build build-release
results=()
for exe in build-release/bench/bench_*; do
  [ -x "$exe" ] || continue
  out="build-release/$(basename "$exe").json"
  "$exe" --benchmark_out="$out" --benchmark_out_format=json || echo "benchmark $exe reported a failure" >&2
  results+=("$out")
done
page_figures=build-release/page-figures.jsonl
: > "$page_figures"
if ls bench/page/*.bench.mjs >/dev/null 2>&1; then
  for b in bench/page/*.bench.mjs; do
    KESTRUM_EXE="$PWD/build-release/kestrum" KESTRUM_BENCH_OUT="$PWD/$page_figures" node "$b" \
      || echo "page benchmark $b reported a failure" >&2
  done
fi
node bench/summarize.mjs build-release/bench-results.json "$page_figures" "${results[@]}"
echo "Results: build-release/bench-results.json"
