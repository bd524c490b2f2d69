#!/usr/bin/env bash
# Installs the dependencies, builds everything (benchmarks included), runs the
# micro-benchmarks for a moment so they cannot rot, then the whole test suite.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh test
bash scripts/build.sh -DVLM_BUILD_BENCH=ON -DVLM_BROWSER_TEST=ON
build="${VLM_BUILD_DIR:-build}"
GDAL_CACHEMAX=64 "$build/vlm_bench" --benchmark_min_time=0.01 > "$build/bench-smoke.txt" 2>&1 ||
  { cat "$build/bench-smoke.txt"; exit 1; }
echo "micro-benchmarks ran: $(grep -c '^BM_' "$build/bench-smoke.txt") cases"
ctest --test-dir "$build" --output-on-failure -j"$(nproc)"
