#!/usr/bin/env bash
# Builds an optimised tree in build-release/ and runs every benchmark; the
# results go to build-release/bench-results.json. Benchmarks report, never fail.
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
node -e '
  const fs = require("fs");
  const merged = {};
  for (const f of process.argv.slice(1)) merged[require("path").basename(f, ".json")] = JSON.parse(fs.readFileSync(f, "utf8"));
  fs.writeFileSync("build-release/bench-results.json", JSON.stringify(merged, null, 2));
' "${results[@]}"
if ls bench/page/*.bench.mjs >/dev/null 2>&1; then
  for b in bench/page/*.bench.mjs; do node "$b" || echo "page benchmark $b reported a failure" >&2; done
fi
echo "Results: build-release/bench-results.json"
