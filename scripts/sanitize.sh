#!/usr/bin/env bash
# Runs the whole test suite under AddressSanitizer with UndefinedBehaviorSanitizer
# (leaks included), and the concurrency tests under ThreadSanitizer.
# usage: scripts/sanitize.sh [address|thread|all]
set -euo pipefail
cd "$(dirname "$0")/.."
which="${1:-all}"
bash scripts/setup.sh
export GDAL_CACHEMAX=64
if [ "$which" = address ] || [ "$which" = all ]; then
  VLM_BUILD_DIR=build-asan bash scripts/build.sh -DVLM_SANITIZE=address -DVLM_BUILD_TOOLS=OFF
  ASAN_OPTIONS=detect_leaks=1:abort_on_error=0 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    LSAN_OPTIONS=suppressions="$PWD/scripts/lsan.supp" \
    ctest --test-dir build-asan --output-on-failure -j"$(nproc)"
fi
if [ "$which" = thread ] || [ "$which" = all ]; then
  VLM_BUILD_DIR=build-tsan bash scripts/build.sh -DVLM_SANITIZE=thread -DVLM_BUILD_TOOLS=OFF
  TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 suppressions=$PWD/scripts/tsan.supp" \
    ctest --test-dir build-tsan --output-on-failure -j"$(nproc)" \
    -R 'Stress|ProxyWorker|PyramidRead|CacheList|Thread|MapFileProxy|Close'
fi
