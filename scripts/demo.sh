#!/usr/bin/env bash
# Installs the dependencies, builds, and runs the substitute host on a sample
# image it makes itself: the filters, what the exports tell of the image, the
# whole image at 800 x 600 served from the pyramid, and a zoomed-in region;
# then a 16-bit image and one with nodata, each by default and with the
# setting that draws it as people expect; and a scanned drawing zoomed out,
# averaged (the default) beside sampled (--nearest).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
bash scripts/build.sh
build="${VLM_BUILD_DIR:-build}"
out="${VLM_DEMO_DIR:-$build/demo}"
mkdir -p "$out"
# The filter lists are long: the first lines here, all of them in filters.txt.
"$build/vlmview" filters > "$out/filters.txt"
head -n 12 "$out/filters.txt"
echo "... ($(wc -l < "$out/filters.txt") lines in $out/filters.txt)"
# 6,000 x 5,000 RGB: 90 MB unpacked, large enough for a pyramid.
[ -s "$out/sample.tif" ] || "$build/vlmsample" "$out/sample.tif" 6000 5000 3
echo
"$build/vlmview" info "$out/sample.tif"
echo
"$build/vlmview" render "$out/sample.tif" --display 800x667 -o "$out/whole.png"
echo
"$build/vlmview" render "$out/sample.tif" --display 3200x2667 --clip 2250,1875,1500,1250 \
  -o "$out/region.png"

# High-bit-depth data and nodata, each beside the default: a 16-bit RGB image
# with the values of a satellite scene (300 to 3,900; by default every sample
# is drawn by its low byte) and an image with a collar of nodata 0.
[ -s "$out/sample16.tif" ] ||
  gdal_translate -q -ot UInt16 -scale 0 255 300 3900 "$out/sample.tif" "$out/sample16.tif"
[ -s "$out/nodata.tif" ] || "$build/vlmsample" "$out/nodata.tif" 6000 5000 3 --nodata
echo
"$build/vlmview" render "$out/sample16.tif" --display 800x667 -o "$out/16bit-default.png"
echo
"$build/vlmview" --stretch render "$out/sample16.tif" --display 800x667 -o "$out/16bit-stretch.png"
echo
"$build/vlmview" render "$out/nodata.tif" --display 800x667 -o "$out/nodata-default.png"
echo
"$build/vlmview" --nodata render "$out/nodata.tif" --display 800x667 \
  -o "$out/nodata-transparent.png"

# A scanned drawing: thin black lines on white, 1 bit, two-entry palette,
# CCITT G4 in one strip; 2,600 x 3,400 is too small for a pyramid, so the
# picture zoomed out is a direct read at a sixth of the size.
[ -s "$out/drawing.tif" ] || "$build/vlmsample" "$out/drawing.tif" 2600 3400 --drawing
echo
"$build/vlmview" render "$out/drawing.tif" --display 400x523 -o "$out/drawing-averaged.png"
echo
"$build/vlmview" --nearest render "$out/drawing.tif" --display 400x523 \
  -o "$out/drawing-nearest.png"
echo
echo "Pictures written to $out/whole.png and $out/region.png"
echo "16-bit image: $out/16bit-default.png (default) beside $out/16bit-stretch.png (--stretch)"
echo "nodata image: $out/nodata-default.png (default) beside $out/nodata-transparent.png (--nodata)"
echo "drawing: $out/drawing-averaged.png (default) beside $out/drawing-nearest.png (--nearest)"
echo "To pan and zoom through the plug-in in a browser: bash scripts/viewer.sh"
