#!/usr/bin/env bash
# Checks same_pixels on images whose pixels GDAL's own gdal_translate re-encodes: equal across
# gray, RGB, RGBA and palette encodings of the same pixels, different after a change.
# usage: same_pixels_check.sh SAME_PIXELS TESTDATA_FOLDER
set -euo pipefail
same="$1" data="$2"
work=$(mktemp -d /tmp/same_pixels-XXXXXX)
trap 'rm -rf "$work"' EXIT
status=0
png() { local in=$1 out=$2; shift 2; gdal_translate -q -of PNG "$@" "$in" "$work/$out"; }

png "$data/rgbsmall.tif" rgb.png
png "$data/rgbsmall.tif" rgba.png -b 1 -b 2 -b 3 -b mask -colorinterp_4 alpha
png "$data/rgbsmall.tif" bgr.png -b 3 -b 2 -b 1
png "$data/rgbsmall.tif" half.png -outsize 25 25
png "$data/byte.tif" gray.png
png "$data/byte.tif" gray3.png -b 1 -b 1 -b 1
png "$data/small_world_pct.tif" palette.png
png "$data/small_world_pct.tif" expanded.png -expand rgb
png "$data/stefan_full_rgba.png" alpha.png
png "$data/stefan_full_rgba.png" opaque.png -b 1 -b 2 -b 3

# expected status, A, B
cases=(
  "0 rgb.png rgb.png"
  "0 rgb.png rgba.png"
  "0 gray.png gray3.png"
  "0 palette.png expanded.png"
  "1 rgb.png bgr.png"
  "1 rgb.png half.png"
  "1 alpha.png opaque.png"
  "2 rgb.png missing.png"
)
for c in "${cases[@]}"; do
  read -r expected a b <<< "$c"
  rc=0
  "$same" "$work/$a" "$work/$b" > "$work/out" 2>&1 || rc=$?
  if [ "$rc" -ne "$expected" ]; then
    echo "same_pixels $a $b: status $rc, expected $expected: $(cat "$work/out")" >&2
    status=1
  fi
done
exit $status
