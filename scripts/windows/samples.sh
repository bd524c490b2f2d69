#!/usr/bin/env bash
# Writes small sample rasters with Debian's GDAL, one for each format and TIFF
# codec that needs one of the Windows GDAL's optional drivers or compression
# libraries, made from the test data; prints the names of the files to open.
#   samples.sh OUT_FOLDER TESTDATA_FOLDER     (OUT_FOLDER new or empty)
set -euo pipefail
[ $# -eq 2 ] || { echo "usage: $0 OUT_FOLDER TESTDATA_FOLDER" >&2; exit 2; }
out=$1 data=$(cd "$2" && pwd)
# Some writers add to a file that is there already.
mkdir -p "$out"
[ -z "$(ls -A "$out")" ] || { echo "samples: $out is not empty" >&2; exit 1; }
cd "$out"

# file to open | source in the test data | gdal_translate options
samples=(
  "zstd.tif              | rgbsmall.tif    | -co COMPRESS=ZSTD -co PREDICTOR=2"
  "lzma.tif              | rgbsmall.tif    | -co COMPRESS=LZMA"
  "webp.tif              | rgbsmall.tif    | -co COMPRESS=WEBP"
  "lerc.tif              | int16.tif       | -co COMPRESS=LERC"
  "lerc_zstd.tif         | int16.tif       | -co COMPRESS=LERC_ZSTD"
  "deflate.tif           | RGB.byte.tif    | -co COMPRESS=DEFLATE -co PREDICTOR=2 -co TILED=YES"
  "grid.asc              | int16.tif       | -of AAIGrid"
  "grid.bil              | int16.tif       | -of EHdr"
  "raster.gpkg           | rgbsmall.tif    | -of GPKG"
  "tiles.mbtiles         | rgbsmall.tif    | -of MBTiles"
  "rasterlite.sqlite     | rgbsmall.tif    | -of Rasterlite"
  "image.ntf             | rgbsmall.tif    | -of NITF"
  "jpeg2000.ntf          | rgbsmall.tif    | -of NITF -co IC=C8"
  "image.webp            | rgbsmall.tif    | -of WEBP"
  "image.ppm             | rgbsmall.tif    | -of PNM"
  "image.ers             | rgbsmall.tif    | -of ERS"
  "envi.dat              | int16.tif       | -of ENVI"
  "grid.sdat             | int16.tif       | -of SAGA"
  "palette.xpm           | small_world_pct.tif | -of XPM"
  "image.rgb             | rgbsmall.tif    | -of SGI"
  "elevation.dem         | int16.tif       | -of USGSDEM"
  "elevation.dt0         | int16.tif       | -of DTED -a_srs EPSG:4326 -a_ullr -0.0041666667 1.0041666667 1.0041666667 -0.0041666667 -outsize 121 121"
  "N00E000.hgt           | int16.tif       | -of SRTMHGT -a_srs EPSG:4326 -a_ullr -0.00041666667 1.00041666667 1.00041666667 -0.00041666667 -outsize 1201 1201"
  "idrisi.rst            | int16.tif       | -of RST"
  "image.mrf             | rgbsmall.tif    | -of MRF"
  "surfer6.grd           | int16.tif       | -of GSBG"
  "surfer7.grd           | int16.tif       | -of GS7BG"
  "surfer_ascii.grd      | int16.tif       | -of GSAG"
  "terrain.bt            | int16.tif       | -of BT"
  "image.rsw             | rgbsmall.tif    | -of RMF"
  "image.pix             | rgbsmall.tif    | -of PCIDSK"
  "isis3.cub             | int16.tif       | -of ISIS3"
  "image.vic             | int16.tif       | -of VICAR"
  "pds4.xml              | int16.tif       | -of PDS4"
  "grid.grb2             | int16.tif       | -of GRIB"
  "image.kro             | rgbsmall.tif    | -of KRO"
  "ilwis.mpr             | int16.tif       | -of ILWIS"
  "image.lan             | rgbsmall.tif    | -of LAN"
  "height.hf2            | int16.tif       | -of HF2"
  "zmap.dat              | int16.tif       | -of ZMap"
  "grid.xyz              | int16.tif       | -of XYZ"
  "rraster.grd           | rgbsmall.tif    | -of RRASTER"
  "grid.sigdem           | int16.tif       | -of SIGDEM"
  "image.fit             | rgbsmall.tif    | -of FIT"
  "pcraster.map          | int16.tif       | -of PCRaster -ot Float32 -mo PCRASTER_VALUESCALE=VS_SCALAR"
  "bilevel.cal           | oddsize1bit.tif | -of CALS"
  "grid.arg              | int16.tif       | -of ARG"
  "image.elas            | rgbsmall.tif    | -of ELAS"
  "northwood.grd         | int16.tif       | -of NWT_GRD -ot Float32"
  "isce.slc              | int16.tif       | -of ISCE"
  "vexcel.hdr            | rgbsmall.tif    | -of MFF"
  "paux.raw              | rgbsmall.tif    | -of PAux"
  "vertical.gtx          | int16.tif       | -of GTX -ot Float32 -a_srs EPSG:4326"
  "rdata.rda             | int16.tif       | -of R"
  "magellan.blx          | int16.tif       | -of BLX -a_srs EPSG:4326 -outsize 128 128"
  "overlay.kml           | rgbsmall.tif    | -of KMLSUPEROVERLAY"
)
# Copies of the sources: some writers store the source's statistics beside it.
mkdir sources
for s in "${samples[@]}"; do
  IFS='|' read -r file source options <<<"$s"
  file=$(echo $file) source=$(echo $source)
  read -r -a opts <<<"$options"
  [ -f "sources/$source" ] || cp "$data/$source" sources/
  # Its warnings (features a format cannot store) only if it fails.
  err=$(gdal_translate -q "${opts[@]}" "sources/$source" "$file" 2>&1 >/dev/null) ||
    { echo "samples: gdal_translate ${opts[*]} $source $file failed: $err" >&2; exit 1; }
  echo "$file"
done

# TGA, which Debian's GDAL only reads: 24 x 16 true colour, run-length
# encoded, stored bottom row first; each row a run of 12 pixels and 12 literal ones.
tga() {
  local fmt="" h x y
  # header: no image id, no colour map, type 10, 24 x 16, 24 bits per pixel
  fmt+='\x00\x00\x0a''\x00\x00\x00\x00\x00''\x00\x00\x00\x00''\x18\x00\x10\x00\x18\x00'
  for ((y = 0; y < 16; ++y)); do
    printf -v h '\\x8b\\x%02x\\x%02x\\x%02x\\x0b' $((y * 16)) $((255 - y * 8)) $((y * 5))
    fmt+=$h
    for ((x = 0; x < 12; ++x)); do
      printf -v h '\\x%02x\\x%02x\\x%02x' $((x * 20)) $((y * 15)) $(((x + y) * 9))
      fmt+=$h
    done
  done
  printf "$fmt"
}
tga >run_length.tga
echo run_length.tga
