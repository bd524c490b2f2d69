#!/usr/bin/env bash
# Runs the Windows build (scripts/windows/build.sh) under Wine: the test
# suite, the C host, vlmview's commands and the micro-benchmarks, with GDAL's
# DLL and data beside the programs as a package ships them.
set -euo pipefail
cd "$(dirname "$0")/../.."
start=$(date +%s)
dir="${VLM_WIN_BUILD_DIR:-build-win}"
prefix="${VLM_WIN_DEPS:-}"
[ -n "$prefix" ] || prefix=$(bash scripts/windows/deps.sh --no-build)
testdata="$PWD/../shared/testdata"
[ -d tests/data ] && testdata="$PWD/tests/data"
wine=/usr/lib/wine/wine64
export WINEPREFIX="$PWD/$dir/wine" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
export GDAL_CACHEMAX=64

cp -u "$prefix/bin/libgdal-32.dll" "$dir/"
mkdir -p "$dir/share"
for data in gdal proj; do
  [ -d "$dir/share/$data" ] || cp -r "$prefix/share/$data" "$dir/share/"
done

# One wine server for all the runs; ended on every way out.
wineserver -p
trap 'wineserver -k || true' EXIT
run() { "$wine" "$@"; }

echo "== vlm_tests.exe"
run "$dir/vlm_tests.exe" --gtest_brief=1 "${VLM_GTEST_ARGS[@]:-}" 2>&1 | tr -d '\r' | tee "$dir/vlm_tests.log" |
  grep -v '^\[       OK \]' || true
grep -q '^\[  PASSED  \]' "$dir/vlm_tests.log" && ! grep -q '^\[  FAILED  \]' "$dir/vlm_tests.log"

echo "== c_host.exe"
run "$dir/c_host.exe" "Z:$PWD/$dir/VlmGDAL.dll" "Z:$testdata/byte.tif" | tr -d '\r'

echo "== vlmview.exe"
run "$dir/vlmview.exe" filters | tr -d '\r' | head -c 300; echo
run "$dir/vlmview.exe" info "Z:$testdata/byte.tif" | tr -d '\r'
run "$dir/vlmview.exe" render "Z:$testdata/byte.tif" --display 64x64 -o "Z:$PWD/$dir/render.png" | tr -d '\r'
[ -s "$dir/render.png" ]

echo "== vlm_bench.exe"
run "$dir/vlm_bench.exe" --benchmark_min_time=0.01 > "$dir/bench-smoke.txt" 2>&1 ||
  { tr -d '\r' < "$dir/bench-smoke.txt"; exit 1; }
echo "micro-benchmarks ran: $(grep -c '^BM_' "$dir/bench-smoke.txt") cases"
echo "== package"
VLM_WIN_BUILD_DIR="$dir" bash scripts/windows/package.sh
bash tests/install/windows_package.sh "$dir" "${VLM_BUILD_DIR:-build}" "$testdata"
echo "windows suite passed in $(( $(date +%s) - start )) s"
