#!/usr/bin/env bash
# Builds the fuzz targets with clang and libFuzzer and runs each for a while.
# usage: scripts/fuzz.sh [SECONDS_PER_TARGET=60]
set -euo pipefail
cd "$(dirname "$0")/.."
seconds="${1:-60}"
bash scripts/setup.sh
dir=build-fuzz
CC=clang CXX=clang++ cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVLM_BUILD_FUZZ=ON \
  -DVLM_BUILD_TESTS=OFF -DVLM_BUILD_TOOLS=OFF >/dev/null
cmake --build "$dir" -j"$(nproc)"

# Seed corpora from the project's sample rasters and small filter and settings texts.
corpus="$dir/corpus"
mkdir -p "$corpus/image" "$corpus/filter" "$corpus/settings"
testdata="../shared/testdata"
if [ -d "$testdata" ]; then
  for f in "$testdata"/*; do
    case "$f" in *.md) continue;; esac
    [ "$(stat -c %s "$f")" -lt 300000 ] || continue
    # flag byte, display 800 x 600, clip 10, 10, 50, 40, then the file.
    { printf '\x01'; printf '\x00\x00\x48\x44\x00\x00\x16\x44\x00\x00\x20\x41\x00\x00\x20\x41\x00\x00\x48\x42\x00\x00\x20\x42'; cat "$f"; } \
      > "$corpus/image/$(basename "$f")"
  done
fi
printf '\x00\x10\xff\xfe.\x00t\x00i\x00f\x00,\x00T\x00I\x00F\x00F\x00' > "$corpus/filter/bom"
printf '\x05\x00.\x00t\x00i\x00f\x00' > "$corpus/filter/nobom"
printf '\x01 \x00\x00\x002\x00\x00\x00' > "$corpus/settings/blank2"
printf '\x01-\x00\x00\x001\x00\x00\x00' > "$corpus/settings/minus1"

for target in FuzzSettings FuzzFilterFile FuzzImage; do
  echo "== $target for ${seconds}s"
  mkdir -p "$dir/crashes/$target"
  "$dir/$target" -max_total_time="$seconds" -rss_limit_mb=4096 -print_final_stats=1 \
    -artifact_prefix="$dir/crashes/$target/" "$corpus/$(echo ${target#Fuzz} | tr A-Z a-z | sed s/filterfile/filter/)" 2>&1 \
    | grep -E 'stat::number_of_executed_units|ERROR|SUMMARY|crash-' || true
done
