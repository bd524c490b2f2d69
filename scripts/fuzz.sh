#!/usr/bin/env bash
# Builds the fuzz targets with clang and libFuzzer and runs each for a time or
# a number of executions, on one or more parallel workers.
#
# usage: scripts/fuzz.sh [-t SECONDS] [-r RUNS] [-j WORKERS] [TARGET...]
#        scripts/fuzz.sh SECONDS            (the old form: seconds per target)
#   -t SECONDS  time limit per target (default 60; 0 for none, with -r)
#   -r RUNS     executions per target, shared out among the workers
#   -j WORKERS  parallel fuzzing processes per target (default 1)
#   TARGET      FuzzSettings, FuzzFilterFile, FuzzImage, FuzzTiffStrip (default: all four)
# Crashing inputs land in build-fuzz/crashes/<target>/; once the fault is
# fixed, keep each in fuzz/regressions/<target>/, where a test replays it.
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=60
runs=0
workers=1
if [ $# -gt 0 ] && [[ "$1" =~ ^[0-9]+$ ]]; then
  seconds="$1"
  shift
fi
while getopts "t:r:j:" option; do
  case "$option" in
    t) seconds="$OPTARG" ;;
    r) runs="$OPTARG" ;;
    j) workers="$OPTARG" ;;
    *) sed -n '2,12p' "$0"; exit 2 ;;
  esac
done
shift $((OPTIND - 1))
targets=("$@")
[ ${#targets[@]} -gt 0 ] || targets=(FuzzSettings FuzzFilterFile FuzzImage FuzzTiffStrip)
if [ "$seconds" = 0 ] && [ "$runs" = 0 ]; then
  echo "fuzz.sh: give a time (-t) or a number of runs (-r)" >&2
  exit 2
fi

bash scripts/setup.sh fuzz
dir=build-fuzz
CC=clang CXX=clang++ cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVLM_BUILD_FUZZ=ON \
  -DVLM_BUILD_TESTS=OFF -DVLM_BUILD_TOOLS=OFF >/dev/null
# Only the targets: the plug-in itself cannot link against the sanitizer
# runtimes, which only an executable carries.
cmake --build "$dir" -j"$(nproc)" --target "${targets[@]}"

# Seed corpora from the project's sample rasters and small filter and settings texts.
corpus="$dir/corpus"
mkdir -p "$corpus/FuzzImage" "$corpus/FuzzFilterFile" "$corpus/FuzzSettings" "$corpus/FuzzTiffStrip"
testdata="tests/data"
if [ -d "$testdata" ]; then
  for f in "$testdata"/*; do
    case "$f" in *.md) continue;; esac
    [ "$(stat -c %s "$f")" -lt 300000 ] || continue
    # flags: proxies and a second round; display 800 x 600, clip 10, 10, 50, 40, then the file.
    { printf '\x09'; printf '\x00\x00\x48\x44\x00\x00\x16\x44\x00\x00\x20\x41\x00\x00\x20\x41\x00\x00\x48\x42\x00\x00\x20\x42'; cat "$f"; } \
      > "$corpus/FuzzImage/$(basename "$f")"
    case "$f" in *.tif) cp "$f" "$corpus/FuzzTiffStrip/" ;; esac
  done
fi
printf '\x00\x10\xff\xfe.\x00t\x00i\x00f\x00,\x00T\x00I\x00F\x00F\x00' > "$corpus/FuzzFilterFile/bom"
printf '\x05\x00.\x00t\x00i\x00f\x00' > "$corpus/FuzzFilterFile/nobom"
printf '\x01 \x00\x00\x002\x00\x00\x00' > "$corpus/FuzzSettings/blank2"
printf '\x01-\x00\x00\x001\x00\x00\x00' > "$corpus/FuzzSettings/minus1"
printf '\x01\x00\xd8\x00\x00a\x00\x00\x00' > "$corpus/FuzzSettings/surrogate"

# GDAL must not wait on the network for a file that names a URL.
export GDAL_HTTP_TIMEOUT=1 GDAL_HTTP_CONNECTTIMEOUT=1 GDAL_HTTP_MAX_RETRY=0
export GDAL_CACHEMAX=16
# Undefined behaviour counts as a crash; GDAL's own lifetime allocations do not.
# An allocation beyond 1,000 MiB fails as it would in a host short of memory
# (below the fuzzer's own limit of 1 GiB for a single allocation), so
# files that make a decoder ask for absurd sizes test the failure paths.
export ASAN_OPTIONS=allocator_may_return_null=1:max_allocation_size_mb=1000:quarantine_size_mb=64
export UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1
export LSAN_OPTIONS=suppressions="$PWD/scripts/lsan.supp"

total_runs=0
for target in "${targets[@]}"; do
  crashes="$dir/crashes/$target"
  logs="$dir/logs/$target"
  mkdir -p "$crashes" "$logs"
  rm -f "$logs"/*.log
  seeds=("$corpus/$target")
  [ -d "fuzz/regressions/$target" ] && seeds+=("fuzz/regressions/$target")
  options=(-rss_limit_mb=2560 -malloc_limit_mb=1024 -timeout=60 -print_final_stats=1 -artifact_prefix="$PWD/$crashes/")
  [ "$seconds" != 0 ] && options+=(-max_total_time="$seconds")
  limits="$([ "$seconds" != 0 ] && echo "${seconds}s" || echo "no time limit"), $([ "$runs" != 0 ] && echo "$runs runs" || echo "runs unlimited")"
  echo "== $target: $limits, $workers worker(s)"
  start=$(date +%s)
  if [ "$workers" -le 1 ]; then
    [ "$runs" != 0 ] && options+=(-runs="$runs")
    "$dir/$target" "${options[@]}" "${seeds[@]}" > "$logs/fuzz-0.log" 2>&1 || true
  else
    # Fork mode: the workers share one corpus, and a crash (for instance an
    # assertion inside a decoder GDAL uses) keeps its input and ends only that
    # worker's current job, not the campaign.
    [ "$runs" != 0 ] && options+=(-runs="$runs")
    "$dir/$target" -fork="$workers" -ignore_crashes=1 -ignore_ooms=1 -ignore_timeouts=1 \
      "${options[@]}" "${seeds[@]}" > "$logs/fork.log" 2>&1 || true
  fi
  # One worker prints its count at the end; fork mode prints the running total.
  executed=$(awk '/^stat::number_of_executed_units:/ { n += $2 }
                  /^#[0-9]+: / { sub(/^#/, "", $1); sub(/:$/, "", $1); forked = $1 }
                  END { print (forked > 0 ? forked : n + 0) }' "$logs"/*.log 2>/dev/null || echo 0)
  found=$(find "$crashes" -type f \( -name 'crash-*' -o -name 'leak-*' -o -name 'timeout-*' -o -name 'oom-*' \) | wc -l)
  echo "   executions: $executed in $(( $(date +%s) - start ))s; crash, leak, timeout or oom inputs kept: $found"
  grep -hE '^(==[0-9]+==ERROR|SUMMARY|CRASH|INFO: log from the inputs)' "$logs"/*.log | sort | uniq -c | head -20 || true
  total_runs=$(( total_runs + $executed ))
done
echo "== all targets: $total_runs executions"
