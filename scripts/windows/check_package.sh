#!/usr/bin/env bash
# Checks the Windows package: unpacks the zip into an empty folder and runs
# vlmview.exe filters, info and render from there under Wine with no path
# set; the render's pixels must equal the Linux build's render of the file.
# usage: check_package.sh ZIP SAMPLE [LINUX_VLMVIEW]
set -euo pipefail
zip=$(realpath "$1")
sample=$(realpath "$2")
linux_vlmview="${3:-}"
[ -z "$linux_vlmview" ] || linux_vlmview=$(realpath "$linux_vlmview")
wine=/usr/lib/wine/wine64
work=$(mktemp -d "${TMPDIR:-/tmp}/vlm-package-XXXXXX")
export WINEPREFIX="${WINEPREFIX:?the Wine prefix to run in}" WINEDEBUG=-all
unset WINEPATH
cleanup() { rm -rf "$work"; }
trap cleanup EXIT

mkdir "$work/unpacked"
(cd "$work/unpacked" && unzip -q "$zip")
folder=$(echo "$work"/unpacked/*)
[ -f "$folder/VlmGDAL.dll" ] && [ -f "$folder/libgdal-32.dll" ] && [ -f "$folder/share/proj/proj.db" ]
cd "$folder"
"$wine" vlmview.exe filters | tr -d '\r' > "$work/filters.txt"
grep -q '^dynamic' "$work/filters.txt" || grep -qi 'GeoTIFF' "$work/filters.txt"
# The example filter file beside the DLL answers GetFilter.
grep -q 'ERDAS Imagine' "$work/filters.txt"
"$wine" vlmview.exe info "Z:$sample" | tr -d '\r' > "$work/info.txt"
grep -q '^size:' "$work/info.txt"
"$wine" vlmview.exe render "Z:$sample" --display 160x120 -o "Z:$work/windows.png" >/dev/null
[ -s "$work/windows.png" ]
echo "package: filters, info and render ran from the unpacked folder"

if [ -n "$linux_vlmview" ] && [ -x "$linux_vlmview" ]; then
  "$linux_vlmview" render "$sample" --display 160x120 -o "$work/linux.png" >/dev/null
  # Pixels only: both PNGs decoded by GDAL into raw bands, byte for byte.
  for system in windows linux; do
    gdal_translate -q -of ENVI "$work/$system.png" "$work/$system.raw"
  done
  cmp "$work/windows.raw" "$work/linux.raw"
  echo "package: the render's pixels equal the Linux render's"
else
  echo "package: no Linux vlmview given, pixels not compared"
fi
