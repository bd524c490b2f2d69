#!/usr/bin/env bash
# Runs the Windows build (scripts/windows/build.sh) under Wine: the test
# suite, the C host, vlmview's commands and the micro-benchmarks, with GDAL's
# DLL and data beside the programs as a package ships them. Arguments go to
# vlm_tests.exe (for instance --gtest_filter=...).
set -euo pipefail
cd "$(dirname "$0")/../.."
start=$(date +%s)
dir="${VLM_WIN_BUILD_DIR:-build-win}"
prefix="${VLM_WIN_DEPS:-}"
[ -n "$prefix" ] || prefix=$(bash scripts/windows/deps.sh --no-build)
testdata="$PWD/tests/data"
wine=/usr/lib/wine/wine64
export WINEPREFIX="$PWD/$dir/wine" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
export GDAL_CACHEMAX=64

cp -u "$prefix/bin/libgdal-32.dll" "$dir/"
mkdir -p "$dir/share"
for data in gdal proj; do
  [ -d "$dir/share/$data" ] || cp -r "$prefix/share/$data" "$dir/share/"
done

small="$PWD/$dir/small-disk"
small_mounted=0
# The prefix's wine server is ended, and the small disk unmounted, on every way out.
cleanup() {
  wineserver -k 2>/dev/null || true
  if [ "$small_mounted" = 1 ]; then umount "$small" || true; fi
}
trap cleanup EXIT
run() { "$wine" "$@"; }

echo "== vlm_tests.exe"
run "$dir/vlm_tests.exe" --gtest_brief=1 "$@" 2>&1 | tr -d '\r' | tee "$dir/vlm_tests.log" |
  grep -v '^\[       OK \]' || true
if ! grep -q '^\[  PASSED  \]' "$dir/vlm_tests.log" || grep -q '^\[  FAILED  \]' "$dir/vlm_tests.log"; then
  echo "vlm_tests.exe failed"
  exit 1
fi
grep -E '^\[  (PASSED|SKIPPED) ' "$dir/vlm_tests.log"

# A real full disk, where this machine lets us mount a small tmpfs (root).
mkdir -p "$small"
if [ "$(id -u)" -eq 0 ] && mount -t tmpfs -o size=4m vlm-small-disk "$small" 2>/dev/null; then
  small_mounted=1
  echo "== vlm_tests.exe on a 4 MiB disk"
  VLM_SMALL_DISK_FOLDER="Z:$small" run "$dir/vlm_tests.exe" --gtest_brief=1 \
    --gtest_filter='FileMappingTest.AMappingLargerThanTheDiskFailsWhenMade' 2>&1 | tr -d '\r' |
    tee "$dir/small-disk.log"
  grep -q '^\[  PASSED  \] 1 test' "$dir/small-disk.log"
  umount "$small" && small_mounted=0
else
  echo "== (no small disk: mounting a tmpfs needs root)"
fi

echo "== c_host.exe"
run "$dir/c_host.exe" "Z:$PWD/$dir/VlmGDAL.dll" "Z:$testdata/byte.tif" | tr -d '\r'

echo "== vlmview.exe"
# Into a file first: head would end a longer listing's writer with SIGPIPE.
run "$dir/vlmview.exe" filters > "$dir/filters.txt"
tr -d '\r' < "$dir/filters.txt" | head -c 300; echo
run "$dir/vlmview.exe" info "Z:$testdata/byte.tif" | tr -d '\r'
run "$dir/vlmview.exe" render "Z:$testdata/byte.tif" --display 64x64 -o "Z:$PWD/$dir/render.png" | tr -d '\r'
[ -s "$dir/render.png" ]

echo "== package"
zip=$(VLM_WIN_BUILD_DIR="$dir" bash scripts/windows/package.sh)
bash tests/install/windows_package.sh "$dir" "${VLM_BUILD_DIR:-build}" "$testdata"

echo "== load/unload cycles"
# One process loads the packaged plug-in, shows a picture, frees it, calls
# CloseExtDll and unloads it 5,000 times (bench/life/vlmcycles.cpp): each cycle
# must give back the thread-local storage indexes (1,088 a process; the
# runtime aborts when it finds none) and the handles it took.
zip="$(cd "$(dirname "$zip")" && pwd)/${zip##*/}"
cycles=$(mktemp -d "$(cd "$dir" && pwd)/cycles.XXXXXX")
(cd "$cycles" && cmake -E tar xf "$zip")
status=0
run "$dir/vlmcycles.exe" plugin "Z:$(ls -d "$cycles"/*/)VlmGDAL.dll" "Z:$testdata/byte.tif" 5000 flat \
  > "$dir/cycles.log" || status=$?
tr -d '\r' < "$dir/cycles.log" | tail -n 2
rm -rf "$cycles"
[ "$status" -eq 0 ] || { echo "load/unload cycles failed (exit status $status)"; exit 1; }

echo "== vlm_bench.exe"
run "$dir/vlm_bench.exe" --benchmark_min_time=0.01 > "$dir/bench-smoke.txt" 2>&1 ||
  { tr -d '\r' < "$dir/bench-smoke.txt"; exit 1; }
echo "micro-benchmarks ran: $(grep -c '^BM_' "$dir/bench-smoke.txt") cases"
echo "== Microsoft-ABI hosts"
bash scripts/windows/msvc_host.sh "$dir"

echo "windows suite passed in $(( $(date +%s) - start )) s"
