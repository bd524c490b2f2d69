#!/usr/bin/env bash
# The end-to-end benchmark: makes its own images (a smooth 20,000 x 15,000 RGB
# GeoTIFF, a smooth 12,000 x 9,000 RGBA one, and photo-like 20,000 x 15,000 RGB
# ones: tiled JPEG, tiled DEFLATE, striped LZW), then compares this library
# with gdaladdo + RasterIO, libvips and the machine's floor, in alternating
# rounds. Writes the table to $VLM_BENCH_OUT (default bench/results.md).
# Needs about 9 GB free in $VLM_BENCH_DIR (default /tmp/vlmbench): 2.7 GB of
# images, the rest for pyramids and overviews while it runs.
# usage: bench/run_e2e.sh [--quick] [--large | --first | --averaged] [ROUNDS=3]
#   --quick: one round, without libvips on one thread and the floor
#   --large: images above the default unpack maximum instead, without libvips:
#     a 60,000 x 40,000 RGB VRT mosaic of one 2,000 x 2,000 photo-like tile and
#     a photo-like 32,000 x 24,000 RGB tiled JPEG GeoTIFF (181 MB of files,
#     about 8 GB more for the run), beside the smooth and the JPEG 20,000 x
#     15,000 images for comparison; replaces only the section "Images above
#     the unpack maximum" of the results.
#   --first: the first picture only (with a tiled LZW image too), written as
#   the section between the "first picture" marks of $VLM_BENCH_OUT; with
#   VLM_BENCH_BASELINE=PLUGIN (and VLM_BENCH_BASELINE_NAME) beside another
#   build of the plug-in
#   --averaged: the first picture 800 pixels wide in both direct-read modes
#   (VelmoGDALExtDirectReadResampling 1 and 0) beside GDAL's nearest single
#   call and vipsthumbnail, with how close each picture is to the image, on
#   the photo-like tiled JPEG, DEFLATE and LZW images, an uncompressed one,
#   and a 13,000 x 18,000 1-bit CCITT G4 drawing in 5-row strips and in one
#   strip; written as the section between the "averaged first picture" marks;
#   with VLM_BENCH_BASELINE, that build too, given no resampling setting, and
#   the nearest mode's pixels compared with its
# VLM_BENCH_SETTINGS="KEY=VALUE ..." gives the plug-in's runs more host settings.
# VLM_BENCH_THREADS="2 4 8" also measures the build, its bytes and the request
# made during it with those build thread counts.
set -euo pipefail
cd "$(dirname "$0")/.."
quick=()
first=()
averaged=0
large=0
while [ $# -gt 0 ]; do
  case "$1" in
    --quick) quick=(--quick) ;;
    --large) large=1 ;;
    --first) first=(--first) ;;
    --averaged) averaged=1 ;;
    *) break ;;
  esac
  shift
done
rounds="${1:-3}"
[ ${#quick[@]} -gt 0 ] && rounds=1
bash scripts/setup.sh bench
build="${VLM_BUILD_DIR:-build}"
bash scripts/build.sh -DVLM_BUILD_BENCH=ON
work="${VLM_BENCH_DIR:-/tmp/vlmbench}"
out="${VLM_BENCH_OUT:-bench/results.md}"
mkdir -p "$work"
work="$(realpath "$work")"

# name, then vlmsample's arguments after the file name.
images=(
  "rgb20000x15000.tif|20000 15000 3"
  "rgba12000x9000.tif|12000 9000 4"
  "photo_jpeg20000x15000.tif|20000 15000 3 --photo --tiled --compress jpeg"
  "photo_deflate20000x15000.tif|20000 15000 3 --photo --tiled --compress deflate"
  "photo_lzw20000x15000.tif|20000 15000 3 --photo --compress lzw"
)
[ ${#first[@]} -gt 0 ] &&
  images+=("photo_lzw_tiled20000x15000.tif|20000 15000 3 --photo --tiled --compress lzw")
if [ "$averaged" = 1 ]; then
  images=(
    "photo_jpeg20000x15000.tif|20000 15000 3 --photo --tiled --compress jpeg"
    "photo_deflate20000x15000.tif|20000 15000 3 --photo --tiled --compress deflate"
    "photo_lzw_tiled20000x15000.tif|20000 15000 3 --photo --tiled --compress lzw"
    "photo20000x15000.tif|20000 15000 3 --photo"
    "drawing_strips13000x18000.tif|13000 18000 --drawing --strip-rows 5"
    "drawing_strip13000x18000.tif|13000 18000 --drawing"
  )
fi
# Room for the missing images and for the run (pyramids, overviews, libvips'
# output and the floor's mapping, one at a time).
need=$((6 * 1024 * 1024))
declare -A size_kib=([rgb20000x15000.tif]=878907 [rgba12000x9000.tif]=421876
  [photo_jpeg20000x15000.tif]=64600 [photo_deflate20000x15000.tif]=592800
  [photo_lzw20000x15000.tif]=674500 [photo_lzw_tiled20000x15000.tif]=663600
  [photo20000x15000.tif]=878907 [drawing_strips13000x18000.tif]=1900
  [drawing_strip13000x18000.tif]=1500)
section="## Images above the unpack maximum"
# Measured by hand with vlm_bench, last in the file; every run keeps it.
handSection="## Stretch of high-bit-depth data and transparent nodata"
if [ "$large" = 1 ]; then
  images=(
    "rgb20000x15000.tif|20000 15000 3"
    "photo_jpeg20000x15000.tif|20000 15000 3 --photo --tiled --compress jpeg"
    "tile2000.tif|2000 2000 3 --photo"
    "photo_jpeg32000x24000.tif|32000 24000 3 --photo --tiled --compress jpeg"
  )
  size_kib[tile2000.tif]=11731
  size_kib[photo_jpeg32000x24000.tif]=165010
  need=$((8 * 1024 * 1024))
fi
for entry in "${images[@]}"; do
  name="${entry%%|*}"
  [ -s "$work/$name" ] || need=$((need + size_kib[$name]))
done
free_kib=$(df -Pk "$work" | awk 'NR == 2 {print $4}')
df -h "$work" | sed 1d | awk '{print "bench folder " $6 ": " $4 " free"}'
if [ "$free_kib" -lt "$need" ]; then
  echo "run_e2e: $work has $((free_kib / 1024)) MiB free, the run needs about $((need / 1024)) MiB;" \
       "set VLM_BENCH_DIR to a bigger place" >&2
  exit 1
fi

paths=()
for entry in "${images[@]}"; do
  name="${entry%%|*}"
  read -r -a args <<< "${entry#*|}"
  if [ ! -s "$work/$name" ]; then
    echo "making $name"
    "$build/vlmsample" "$work/$name.part" "${args[@]}"
    mv "$work/$name.part" "$work/$name"
  fi
  [ "$name" = tile2000.tif ] || paths+=("$work/$name")
done
if [ "$large" = 1 ]; then
  # 30 x 20 copies of the tile, band by band (the tile lies beside the VRT).
  mosaic="$work/mosaic60000x40000.vrt"
  {
    echo '<VRTDataset rasterXSize="60000" rasterYSize="40000">'
    for band in 1 2 3; do
      colour=$(echo Red Green Blue | cut -d' ' -f"$band")
      echo "  <VRTRasterBand dataType=\"Byte\" band=\"$band\"><ColorInterp>$colour</ColorInterp>"
      for ty in $(seq 0 19); do
        for tx in $(seq 0 29); do
          echo "    <SimpleSource><SourceFilename relativeToVRT=\"1\">tile2000.tif</SourceFilename><SourceBand>$band</SourceBand><SrcRect xOff=\"0\" yOff=\"0\" xSize=\"2000\" ySize=\"2000\"/><DstRect xOff=\"$((tx * 2000))\" yOff=\"$((ty * 2000))\" xSize=\"2000\" ySize=\"2000\"/></SimpleSource>"
        done
      done
      echo "  </VRTRasterBand>"
    done
    echo '</VRTDataset>'
  } > "$mosaic"
  paths+=("$mosaic")
fi
# Warm the page cache so that every tool reads from memory.
cat "${paths[@]}" > /dev/null
start=$(date +%s)
# A section of its own between two marks: it replaces the one before it, or
# comes before the section of the images above the maximum (else at the end).
replace_section() {
  local begin="$1" end="$2" text="$3"
  touch "$out"
  awk -v section="$text" -v begin="$begin" -v end="$end" -v before="$section" '
    function emit() { while ((getline line < section) > 0) print line; done = 1 }
    $0 == begin { skipping = 1; emit(); next }
    $0 == end { skipping = 0; next }
    !done && $0 == before { emit(); print "" }
    !skipping { print }
    END { if (!done) { print ""; emit() } }' "$out" > "$out.new"
  mv "$out.new" "$out"
}
if [ "$averaged" = 1 ]; then
  baseline=()
  [ -n "${VLM_BENCH_BASELINE:-}" ] &&
    baseline=(--baseline "$(realpath "$VLM_BENCH_BASELINE")" "${VLM_BENCH_BASELINE_NAME:-the baseline}")
  {
    echo "<!-- averaged first picture -->"
    echo "## First picture, averaged and nearest"
    echo
    settings=""
    [ -n "${VLM_BENCH_SETTINGS:-}" ] && settings="VLM_BENCH_SETTINGS=\"$VLM_BENCH_SETTINGS\" "
    echo "Run $(date -u +%Y-%m-%d) by \`${settings}bench/run_e2e.sh --averaged $rounds\`."
    echo
    "$build/vlmbench" --averaged "${baseline[@]}" "$(realpath "$build/VlmGDAL.so")" "$work" \
      "$rounds" "${paths[@]}"
    echo "<!-- end of averaged first picture -->"
  } > "$out.averaged"
  replace_section "<!-- averaged first picture -->" "<!-- end of averaged first picture -->" \
    "$out.averaged"
  rm "$out.averaged"
  sed -n '/^<!-- averaged first picture -->$/,/^<!-- end of averaged first picture -->$/p' "$out"
  echo "bench: $(( $(date +%s) - start )) s for the measurements" >&2
  exit 0
fi
if [ ${#first[@]} -gt 0 ]; then
  baseline=()
  [ -n "${VLM_BENCH_BASELINE:-}" ] &&
    baseline=(--baseline "$(realpath "$VLM_BENCH_BASELINE")" "${VLM_BENCH_BASELINE_NAME:-the baseline}")
  {
    echo "<!-- first picture -->"
    echo "## First picture"
    echo
    echo "Run $(date -u +%Y-%m-%d) by \`bench/run_e2e.sh --first $rounds\`."
    echo
    "$build/vlmbench" --first "${baseline[@]}" "$(realpath "$build/VlmGDAL.so")" "$work" "$rounds" \
      "${paths[@]}"
    echo "<!-- end of first picture -->"
  } > "$out.first"
  # The section replaces the one before it, or follows the rest.
  touch "$out"
  awk -v section="$out.first" '
    /^<!-- first picture -->$/ { skipping = 1; while ((getline line < section) > 0) print line; done = 1; next }
    /^<!-- end of first picture -->$/ { skipping = 0; next }
    !skipping { print }
    END { if (!done) { print ""; while ((getline line < section) > 0) print line } }' "$out" > "$out.new"
  rm "$out.first"
  mv "$out.new" "$out"
  sed -n '/^<!-- first picture -->$/,/^<!-- end of first picture -->$/p' "$out"
  echo "bench: $(( $(date +%s) - start )) s for the measurements" >&2
  exit 0
fi
if [ "$large" = 1 ]; then
  # The rest of the results stays; this section replaces its last run.
  {
    [ -f "$out" ] && sed "/^$section\$/,\$d" "$out"
    echo "$section"
    echo
    echo "Run $(date -u +%Y-%m-%d) by \`bench/run_e2e.sh ${quick[*]:+--quick }--large $rounds\`."
    echo
    "$build/vlmbench" "${quick[@]}" --no-vips "$(realpath "$build/VlmGDAL.so")" "$work" "$rounds" \
      "${paths[@]}"
    [ -f "$out" ] && { echo; sed -n "/^$handSection\$/,\$p" "$out"; }
  } > "$out.new"
else
  {
    echo "# End-to-end benchmark"
    echo
    echo "Run $(date -u +%Y-%m-%d) by \`bench/run_e2e.sh ${quick[*]:-$rounds}\`."
    echo
    "$build/vlmbench" "${quick[@]}" "$(realpath "$build/VlmGDAL.so")" "$work" "$rounds" "${paths[@]}"
    # The first picture's section of an earlier --first run is kept.
    if [ -f "$out" ] && grep -q '^<!-- first picture -->$' "$out"; then
      echo
      sed -n '/^<!-- first picture -->$/,/^<!-- end of first picture -->$/p' "$out"
    fi
    # So is the section of the first picture in both modes.
    if [ -f "$out" ] && grep -q '^<!-- averaged first picture -->$' "$out"; then
      echo
      sed -n '/^<!-- averaged first picture -->$/,/^<!-- end of averaged first picture -->$/p' "$out"
    fi
    # The section of the images above the maximum is kept from its own run.
    [ -f "$out" ] && sed -n "/^$section\$/,\$p" "$out"
  } > "$out.new"
fi
mv "$out.new" "$out"
cat "$out"
echo "bench: $(( $(date +%s) - start )) s for the measurements" >&2
