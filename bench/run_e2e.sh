#!/usr/bin/env bash
# The end-to-end benchmark: makes its own images with GDAL (a 20,000 x 15,000
# RGB GeoTIFF and a 12,000 x 9,000 RGBA one), then compares this library with
# gdaladdo + RasterIO, libvips and the machine's floor, in alternating rounds.
# Writes the table to bench/results.md. Needs about 5 GB in $VLM_BENCH_DIR.
# usage: bench/run_e2e.sh [ROUNDS=3]
set -euo pipefail
cd "$(dirname "$0")/.."
rounds="${1:-3}"
bash scripts/setup.sh
missing=()
for p in gdal-bin libvips-tools; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  sudo_cmd=""; [ "$(id -u)" -ne 0 ] && sudo_cmd="sudo"
  $sudo_cmd apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo_cmd apt-get install -y -qq "${missing[@]}"
fi
build="${VLM_BUILD_DIR:-build}"
bash scripts/build.sh -DVLM_BUILD_BENCH=ON
work="${VLM_BENCH_DIR:-/tmp/vlmbench}"
mkdir -p "$work"
[ -s "$work/rgb20000x15000.tif" ] || "$build/vlmsample" "$work/rgb20000x15000.tif" 20000 15000 3
[ -s "$work/rgba12000x9000.tif" ] || "$build/vlmsample" "$work/rgba12000x9000.tif" 12000 9000 4
# Warm the page cache so that every tool reads from memory.
cat "$work"/rgb20000x15000.tif "$work"/rgba12000x9000.tif > /dev/null
{
  echo "# End-to-end benchmark"
  echo
  echo "Run $(date -u +%Y-%m-%d) by \`bench/run_e2e.sh $rounds\`."
  echo
  "$build/vlmbench" "$(realpath "$build/VlmGDAL.so")" "$work" "$rounds" \
    "$work/rgb20000x15000.tif" "$work/rgba12000x9000.tif"
} > bench/results.md.new
mv bench/results.md.new bench/results.md
cat bench/results.md
