#!/usr/bin/env bash
# Runs the whole test suite under AddressSanitizer with UndefinedBehaviorSanitizer
# (leaks included), then again under ThreadSanitizer; the viewer's browser test
# runs its server (vlmview with the plug-in) under each.
# usage: scripts/sanitize.sh [address|thread|all]
set -euo pipefail
cd "$(dirname "$0")/.."
which="${1:-all}"
case "$which" in address|thread|all) ;; *) echo "usage: $0 [address|thread|all]" >&2; exit 2;; esac
bash scripts/setup.sh test
export GDAL_CACHEMAX=64
status=0
if [ "$which" = address ] || [ "$which" = all ]; then
  start=$(date +%s)
  VLM_BUILD_DIR=build-asan bash scripts/build.sh -DVLM_SANITIZE=address -DVLM_BROWSER_TEST=ON
  # An allocation the system cannot give returns null, as the library (and
  # GDAL) expect of malloc; the fuzz regressions rely on it (here and below).
  ASAN_OPTIONS=detect_leaks=1:abort_on_error=0:allocator_may_return_null=1 \
    UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    LSAN_OPTIONS=suppressions="$PWD/scripts/lsan.supp" \
    ctest --test-dir build-asan --output-on-failure -j"$(nproc)" || status=1
  echo "sanitize.sh: address and undefined: $(( $(date +%s) - start ))s"
fi
if [ "$which" = thread ] || [ "$which" = all ]; then
  start=$(date +%s)
  VLM_BUILD_DIR=build-tsan bash scripts/build.sh -DVLM_SANITIZE=thread -DVLM_BROWSER_TEST=ON
  # The whole suite: most tests run the background worker beside the host's
  # thread, and the run is short enough that none needs to be left out.
  TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 allocator_may_return_null=1 suppressions=$PWD/scripts/tsan.supp" \
    ctest --test-dir build-tsan --output-on-failure -j"$(nproc)" || status=1
  echo "sanitize.sh: thread: $(( $(date +%s) - start ))s"
fi
exit $status
