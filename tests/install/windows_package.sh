#!/usr/bin/env bash
# Unpacks the Windows package into an empty folder, checks its files, and runs the unpacked
# vlmview.exe under Wine with no path set and the current folder elsewhere: its filters, info and
# renders must match the Linux build's vlmview on the same files, the renders pixel for pixel:
# the test data's files and samples of the formats and TIFF codecs that GDAL's optional drivers
# and codec libraries read, made with the Linux GDAL (scripts/windows/samples.sh).
# usage: windows_package.sh WIN_BUILD_DIR LINUX_BUILD_DIR TESTDATA_FOLDER
set -euo pipefail
win="$(cd "$1" && pwd)" linux="$2" data="$(cd "$3" && pwd)"
source_dir="$(cd "$(dirname "$0")/../.." && pwd)"
export WINEPREFIX="${WINEPREFIX:-$win/wine}" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
export GDAL_CACHEMAX=64
status=0
fail() { echo "windows_package: $*" >&2; status=1; }

name=$(sed -n 's/^set(CPACK_PACKAGE_FILE_NAME "\(.*\)")$/\1/p' "$win/CPackConfig.cmake")
zip="$win/$name.zip"
[ -f "$zip" ] || { echo "windows_package: no $zip (run scripts/windows/package.sh)" >&2; exit 1; }

# The Linux programs the results are compared with.
if [ ! -x "$linux/vlmview" ] || [ ! -x "$linux/same_pixels" ]; then
  cmake -S "$source_dir" -B "$linux" -DCMAKE_BUILD_TYPE=RelWithDebInfo > /dev/null
  cmake --build "$linux" -j8 --target vlmview same_pixels vlm_filter_file > /dev/null
fi
linux="$(cd "$linux" && pwd)"

work=$(mktemp -d "$win/package-test.XXXXXX")
trap 'rm -rf "$work"' EXIT
mkdir "$work/unpacked" "$work/elsewhere" "$work/out"
(cd "$work/unpacked" && cmake -E tar xf "$zip")
pkg="$work/unpacked/$name"
[ -d "$pkg" ] || { echo "windows_package: $name.zip does not hold the folder $name" >&2; exit 1; }

# Exactly these files, and folders holding only these.
(cd "$pkg" && find . -mindepth 1 -maxdepth 1 -printf '%f\n' | sort) > "$work/top"
printf '%s\n' README.txt VlmGDAL.dll VlmGDAL.inf include libgdal-32.dll share vlmview.exe > "$work/expected"
diff -u "$work/expected" "$work/top" || fail "the package's top folder differs from the list above"
[ "$(ls "$pkg/include")" = VlmGDAL.h ] || fail "include/ holds more or less than VlmGDAL.h"
[ "$(ls "$pkg/share" | tr '\n' ' ')" = "gdal proj " ] || fail "share/ holds more or less than gdal and proj"
for file in share/gdal/gdalvrt.xsd share/proj/proj.db; do
  [ -s "$pkg/$file" ] || fail "the package lacks $file"
done
cmp -s "$pkg/include/VlmGDAL.h" "$source_dir/include/VlmGDAL.h" || fail "include/VlmGDAL.h is not the header"
# The filter file as the Linux build writes it: UTF-16LE after FF FE.
cmp -s "$pkg/VlmGDAL.inf" "$linux/packaging/VlmGDAL.inf" || fail "VlmGDAL.inf differs from the Linux build's"
[ "$(head -c 2 "$pkg/VlmGDAL.inf" | od -An -tx1 | tr -d ' ')" = fffe ] || fail "VlmGDAL.inf does not start with FF FE"
grep -q $'\r$' "$pkg/README.txt" || fail "README.txt has no Windows line ends"
grep -qF '?CloseExtDll@@YAXXZ' "$pkg/README.txt" || fail "README.txt does not name ?CloseExtDll@@YAXXZ"
# GDAL's DLL is the only one beside them that they need: no compiler runtime
# (libstdc++-6, libgcc_s_seh-1, libwinpthread-1) to ship.
for binary in VlmGDAL.dll vlmview.exe libgdal-32.dll; do
  x86_64-w64-mingw32-objdump -p "$pkg/$binary" | awk '/DLL Name:/ { print $3 }' | sort -u > "$work/imports"
  others=$(grep -iE '^lib' "$work/imports" | grep -vixF libgdal-32.dll || true)
  [ -z "$others" ] || fail "$binary needs $(echo $others), which the package lacks"
done

# Windows paths of files on the build machine (Wine's drive Z:).
winpath() { local p="Z:$1"; echo "${p//\//\\}"; }
# The unpacked vlmview.exe, run from another folder, with nothing telling
# Wine or GDAL where the package's DLLs and data are.
run_win() {
  (cd "$work/elsewhere" &&
   env -u WINEPATH -u GDAL_DATA -u PROJ_LIB -u PROJ_DATA -u GDAL_DRIVER_PATH \
     "$source_dir/scripts/windows/wine-run.sh" "$pkg/vlmview.exe" "$@") 2> "$work/stderr" | tr -d '\r'
}
run_linux() { "$linux/vlmview" "$@" 2> /dev/null; }
# The GetFilter part of `filters`: from its heading to the blank line.
filter_part() { sed -n '/^Built-in filter/,/^$/p'; }
# render's report without the timings and the output's name.
report() { grep -vE '^(first call|written):'; }

run_win filters > "$work/win-filters" || fail "vlmview.exe filters failed: $(cat "$work/stderr")"
run_linux filters > "$work/linux-filters"
diff <(filter_part < "$work/linux-filters") <(filter_part < "$work/win-filters") ||
  fail "GetFilter answers differently on Windows"
grep -q '(16 pairs, 434 characters)' "$work/win-filters" || fail "the filter file's sixteen pairs are not served"
for driver in 'GeoTIFF' 'Portable Network Graphics' 'JPEG JFIF' 'JPEG-2000 driver based on OpenJPEG' 'Erdas Imagine' \
              'Arc/Info ASCII Grid' 'ESRI .hdr Labelled' 'GeoPackage' 'National Imagery Transmission Format' \
              'USGS Optional ASCII DEM' 'TGA/TARGA Image File Format' 'WEBP' 'X11 PixMap Format'; do
  grep -q "$driver" "$work/win-filters" || fail "GetDynamicFilter lacks the driver '$driver'"
done
# The dynamic filter's pairs: the Windows GDAL has some of the Linux GDAL's drivers, none of its own.
dynamic_pairs() { sed -n '/^Dynamic filter/,/^$/p' | grep '^  \.' | sort -u; }
comm -13 <(dynamic_pairs < "$work/linux-filters") <(dynamic_pairs < "$work/win-filters") > "$work/win-only"
[ ! -s "$work/win-only" ] || fail "GetDynamicFilter offers on Windows only: $(cat "$work/win-only")"

# Samples of the optional drivers' formats and the codecs, written by the Linux GDAL.
"$source_dir/scripts/windows/samples.sh" "$work/samples" "$data" > /dev/null

# file (samples/NAME: a sample), then vlmview options (settings first, then render's)
cases=(
  "rgbsmall.tif         | render --display 64x64"
  "rgba.tif             | render --display 20x20"
  "int16.tif            | render --display 20x20"
  "1bit.bmp             | render --display 32x32"
  "albania.jpg          | render --display 200x150"
  "byte.jp2             | render --display 50x50"
  "utmsmall.img         | render --display 100x100"
  "small_world_pct.tif  | render --display 400x200 --clip 100,50,200,100"
  "RGB.byte.tif         | --set VelmoGDALExtMinImageSizeForUnpack=1000000 render --display 200x200"
  "RGB.byte.tif         | --set VelmoGDALExtMinImageSizeForUnpack=1000000 render --display 300x300 --clip 100,100,400,300"
  "RGB.byte.tif         | --set VelmoGDALExtUseTmpFilesForProxyImages=0 render --display 640x480"
  "samples/zstd.tif     | render --display 50x50"
  "samples/lzma.tif     | render --display 50x50"
  "samples/webp.tif     | render --display 50x50"
  "samples/lerc.tif     | render --display 20x20"
  "samples/lerc_zstd.tif | render --display 20x20"
  "samples/deflate.tif  | render --display 300x300"
  "samples/grid.asc     | render --display 20x20"
  "samples/grid.bil     | render --display 20x20"
  "samples/raster.gpkg  | render --display 50x50"
  "samples/tiles.mbtiles | render --display 64x64"
  "samples/image.ntf    | render --display 50x50"
  "samples/jpeg2000.ntf | render --display 50x50"
  "samples/elevation.dt0 | render --display 121x121"
  "samples/elevation.dem | render --display 20x20"
  "samples/image.ppm    | render --display 50x50"
  "samples/run_length.tga | render --display 24x16"
  "samples/image.webp   | render --display 50x50"
  "samples/image.rgb    | render --display 50x50"
  "samples/palette.xpm  | render --display 200x100"
  "samples/image.ers    | render --display 50x50"
  "samples/envi.dat     | render --display 20x20"
  "samples/grid.sdat    | render --display 20x20"
  "samples/grid.grb2    | render --display 20x20"
)
# Proxy files (GDA*.tmp in the temporary folder, as Wine's programs see it)
# that the renders must not leave.
wine_temp=$(cd "$work/elsewhere" && "$source_dir/scripts/windows/wine-run.sh" cmd /c 'echo %TEMP%' < /dev/null | tr -d '\r')
temp=$("$source_dir/scripts/windows/wine-run.sh" winepath -u "$wine_temp" 2> /dev/null | tr -d '\r')
[ -d "$temp" ] || fail "Wine's temporary folder $wine_temp ($temp) is no folder"
proxies() { find "$temp" -maxdepth 1 -iname 'GDA*.tmp' 2> /dev/null | sort; }
proxies > "$work/proxies-before"
index=0 previous_info=""
for c in "${cases[@]}"; do
  index=$((index + 1))
  file=$(echo "${c%%|*}" | xargs)
  case "$file" in samples/*) path="$work/$file" ;; *) path="$data/$file" ;; esac
  read -r -a args <<< "${c#*|}"
  # Settings stay before the command; the file follows it.
  for ((i = 0; i < ${#args[@]}; ++i)); do [ "${args[i]}" = render ] && break; done
  before=("${args[@]:0:i}") after=("${args[@]:i+1}")
  label="$index $file ${c#*|}"
  if [ "$index" -eq 1 ] || [ "$file" != "$previous_info" ]; then
    run_win info "$(winpath "$path")" > "$work/win-info" || fail "$label: info failed on Windows"
    run_linux info "$path" > "$work/linux-info" || fail "$label: info failed on Linux"
    diff "$work/linux-info" "$work/win-info" > "$work/diff" || fail "$label: info differs: $(cat "$work/diff")"
    previous_info=$file
  fi
  run_win "${before[@]}" render "$(winpath "$path")" "${after[@]}" -o "$(winpath "$work/out/win-$index.png")" \
    > "$work/win-render" || { fail "$label: render failed on Windows: $(cat "$work/stderr")"; continue; }
  run_linux "${before[@]}" render "$path" "${after[@]}" -o "$work/out/linux-$index.png" > "$work/linux-render" ||
    { fail "$label: render failed on Linux"; continue; }
  diff <(report < "$work/linux-render") <(report < "$work/win-render") > "$work/diff" ||
    fail "$label: render reports differently: $(cat "$work/diff")"
  "$linux/same_pixels" "$work/out/linux-$index.png" "$work/out/win-$index.png" > "$work/same" ||
    fail "$label: $(cat "$work/same")"
done
proxies > "$work/proxies-after"
diff "$work/proxies-before" "$work/proxies-after" > "$work/diff" ||
  fail "proxy files left after the renders: $(grep '^>' "$work/diff" | tr '\n' ' ')"
[ $status -eq 0 ] &&
  echo "windows package: $(basename "$zip") unpacked; filters, info and $index renders match the Linux build"
exit $status
