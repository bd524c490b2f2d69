#!/usr/bin/env bash
# Cross-builds GDAL (with its optional raster drivers), PROJ, sqlite, OpenJPEG,
# zstd, liblzma, libwebp, libdeflate, GoogleTest and Google Benchmark for 64-bit
# Windows from Debian's pinned sources into a cache folder; prints its path.
#
#   deps.sh [--print-prefix]   build the prefix unless it exists, then print its path
#   deps.sh --no-build         print the path; exit 1 if the prefix is not built
#
# Only the prefix goes to standard output; progress goes to standard error.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
toolchain=$root/cmake/mingw-w64-x86_64.cmake
exec 3>&1 1>&2

mode=build
case "${1:-}" in
  ""|--print-prefix) ;;
  --no-build) mode=check ;;
  *) echo "usage: $0 [--print-prefix|--no-build]"; exit 2 ;;
esac

# Debian 12's source versions. The mirror must serve exactly these: another
# version would silently make different binaries under the same name.
pins=(
  gdal=3.6.2+dfsg-1
  proj=9.1.1-1
  sqlite3=3.40.1-2+deb12u2
  openjpeg2=2.5.0-2+deb12u3
  libzstd=1.5.4+dfsg2-5
  xz-utils=5.4.1-1+deb12u2
  libwebp=1.2.4-0.2+deb12u1
  libdeflate=1.14-1
  googletest=1.12.1-0.2
  benchmark=1.7.1-1
)
# What the build and its checks run: the cross compilers, CMake, apt-get
# source's unpacker, tclsh and sqlite3 (sqlite's amalgamation and PROJ's
# proj.db are made natively), Wine and Debian's own gdalinfo to compare with.
packages=(g++-mingw-w64-x86-64-posix gcc-mingw-w64-x86-64-posix binutils-mingw-w64-x86-64
          cmake make ninja-build dpkg-dev xz-utils tcl sqlite3 wine64 wine gdal-bin util-linux)
jobs=$(nproc)

log() { echo "deps: $*"; }
die() { echo "deps: error: $*"; exit 1; }
as_root() { if [ "$(id -u)" -eq 0 ]; then "$@"; else sudo "$@"; fi; }
# apt and dpkg are shared with other builds on the machine: wait for the lock.
apt_retry() {
  local i
  for i in 1 2 3 4 5 6 7 8 9 10; do
    as_root env DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=120 "$@" && return 0
    sleep 5
  done
  return 1
}

install_packages() {
  local missing=() p
  for p in "${packages[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
  done
  if [ ${#missing[@]} -gt 0 ]; then
    log "installing ${missing[*]}"
    apt_retry update -qq
    apt_retry install -y -qq "${missing[@]}" >/dev/null
  fi
}

# apt-get source needs deb-src entries beside the deb ones.
enable_sources() {
  local f=/etc/apt/sources.list.d/debian.sources changed=0
  if [ -f "$f" ] && grep -qE '^Types:[[:space:]]*deb[[:space:]]*$' "$f"; then
    as_root sed -i -E 's/^Types:[[:space:]]*deb[[:space:]]*$/Types: deb deb-src/' "$f"
    changed=1
  fi
  if [ -f /etc/apt/sources.list ] && grep -qE '^deb ' /etc/apt/sources.list &&
     ! grep -qE '^deb-src ' /etc/apt/sources.list; then
    sed -n -E 's/^deb (.*)$/deb-src \1/p' /etc/apt/sources.list | as_root tee -a /etc/apt/sources.list >/dev/null
    changed=1
  fi
  if [ "$changed" = 1 ] || [ -z "$(apt-cache showsrc gdal 2>/dev/null)" ]; then
    apt_retry update -qq
  fi
}

check_pins() {
  local pin name version served
  for pin in "${pins[@]}"; do
    name=${pin%%=*} version=${pin#*=}
    served=$(apt-cache showsrc --only-source "$name" 2>/dev/null | sed -n 's/^Version: //p' | sort -u | tr '\n' ' ')
    [ -n "$served" ] || die "the apt sources serve no source package '$name' (is there a deb-src entry?)"
    case " $served" in
      *" $version "*) ;;
      *) die "source package $name $version is pinned, but the mirror serves: $served- update the pins in $0 deliberately" ;;
    esac
  done
}

compiler_version() {
  dpkg-query -W -f='${Package} ${Version}\n' g++-mingw-w64-x86-64-posix gcc-mingw-w64-x86-64-posix \
    mingw-w64-x86-64-dev binutils-mingw-w64-x86-64
  x86_64-w64-mingw32-g++-posix --version | head -n 1
  cmake --version | head -n 1
}

make_key() {
  local gcc hash
  gcc=$(dpkg-query -W -f='${Version}' g++-mingw-w64-x86-64-posix | sed -E 's/^([0-9]+\.[0-9]+).*/\1/')
  hash=$({ printf '%s\n' "${pins[@]}"; compiler_version; cat "$0" "$toolchain" "$here/wine-run.sh" "$here/samples.sh"; } | sha256sum | cut -c1-12)
  echo "win64-gdal3.6.2-proj9.1.1-gcc$gcc-$hash"
}

cache_root=${XDG_CACHE_HOME:-$HOME/.cache}/vlmgdal

if [ "$mode" = check ]; then
  command -v x86_64-w64-mingw32-g++-posix >/dev/null || exit 1
  prefix=$cache_root/$(make_key)
  echo "$prefix" >&3
  [ -d "$prefix" ]
  exit
fi

started=$SECONDS
install_packages
key=$(make_key)
prefix=$cache_root/$key
if [ -d "$prefix" ]; then
  log "reusing $prefix"
  echo "$prefix" >&3
  exit 0
fi

mkdir -p "$cache_root"
# One build per key at a time; a second caller waits and then reuses it.
exec 9>"$cache_root/$key.lock"
if ! flock -n 9; then
  log "another build of $key is running; waiting for it"
  flock 9
fi
if [ -d "$prefix" ]; then
  log "reusing $prefix"
  echo "$prefix" >&3
  exit 0
fi
# Left by interrupted builds: those whose key's lock nobody holds.
for old in "$cache_root"/tmp-win64-*; do
  [ -d "$old" ] || continue
  old_key=${old##*/tmp-}
  old_key=${old_key%.*}
  if [ "$old_key" = "$key" ]; then
    rm -rf "$old"
  else
    (flock -n 8 && rm -rf "$old") 8>"$cache_root/$old_key.lock" || true
  fi
done

# Everything is made in a temporary folder beside the prefix and renamed into
# place at the end, so a folder named like a prefix is always complete.
work=$(mktemp -d "$cache_root/tmp-$key.XXXXXX")
stage=$work/prefix
export WINEPREFIX=$work/wine WINEDEBUG=-all
mkdir -p "$work/src" "$work/build" "$work/logs" "$stage"
cleanup() {
  local rc=$?
  [ -d "$WINEPREFIX" ] && /usr/lib/wine/wineserver -k >/dev/null 2>&1 || true
  if [ $rc -ne 0 ]; then
    log "failed; logs in $work/logs (the folder is removed by the next run)"
  fi
}
trap cleanup EXIT

# step NAME COMMAND...: runs a step with its output in logs/NAME.log and says how long it took.
step() {
  local name=$1 t0=$SECONDS
  shift
  log "$name ..."
  # In the background, not as an if condition: there errexit would be ignored.
  ( "$@" ) >"$work/logs/$name.log" 2>&1 &
  if ! wait $!; then
    tail -n 40 "$work/logs/$name.log" | cut -c1-300
    die "$name failed (log: $work/logs/$name.log)"
  fi
  log "$name: $((SECONDS - t0)) s"
}

fetch_sources() {
  enable_sources
  check_pins
  cd "$work/src"
  apt-get source -q "${pins[@]}"
}

srcdir() { # the unpacked source folder of a source package
  local d
  d=$(find "$work/src" -maxdepth 1 -mindepth 1 -type d -name "$1-*" | head -n 1)
  [ -n "$d" ] || die "no unpacked source for $1"
  echo "$d"
}

cross_cmake() { # cross_cmake NAME SOURCE [cmake options...]: configure, build, install into the stage
  local name=$1 src=$2
  shift 2
  # Ninja: CMake's Makefiles put a DLL's objects into an archive first, and
  # --exclude-libs,ALL would then hide GDAL's own exports too.
  # Sources named by their Debian folder, not by this temporary one (__FILE__).
  CFLAGS="-ffile-prefix-map=$work/src/=/usr/src/ ${extra_flags:-}" CXXFLAGS="-ffile-prefix-map=$work/src/=/usr/src/ ${extra_flags:-}" \
  cmake -G Ninja -S "$src" -B "$work/build/$name" -DCMAKE_TOOLCHAIN_FILE="$toolchain" \
    -DVLM_WIN_DEPS="$stage" -DCMAKE_INSTALL_PREFIX="$stage" -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_CROSSCOMPILING_EMULATOR= \
    -DCMAKE_INSTALL_LIBDIR=lib -DBUILD_SHARED_LIBS=OFF "$@"
  cmake --build "$work/build/$name" -j "$jobs"
  cmake --install "$work/build/$name" --strip
}

build_sqlite() {
  local src b=$work/build/sqlite
  src=$(srcdir sqlite3)
  mkdir -p "$b" "$stage/lib" "$stage/include"
  (cd "$b" && "$src/configure" --disable-tcl >/dev/null && make -j "$jobs" sqlite3.c)
  # Column metadata and extensions, as in Debian's sqlite: GDAL's SQLite-based
  # drivers ask for the one and register their SQL functions as the other.
  x86_64-w64-mingw32-gcc-posix -O2 -DSQLITE_THREADSAFE=1 -DSQLITE_ENABLE_RTREE=1 \
    -DSQLITE_ENABLE_COLUMN_METADATA=1 -c "$b/sqlite3.c" -o "$b/sqlite3.o"
  x86_64-w64-mingw32-gcc-ar-posix rcs "$stage/lib/libsqlite3.a" "$b/sqlite3.o"
  cp "$b/sqlite3.h" "$b/sqlite3ext.h" "$stage/include/"
}

build_openjpeg() {
  cross_cmake openjpeg "$(srcdir openjpeg2)" -DBUILD_STATIC_LIBS=ON -DBUILD_CODEC=OFF \
    -DBUILD_TESTING=OFF -DBUILD_DOC=OFF
}

# The compression libraries of GDAL's TIFF codecs (ZSTD, LZMA, WebP, and
# libdeflate for DEFLATE), static like the rest.
build_zstd() {
  cross_cmake zstd "$(srcdir libzstd)/build/cmake" -DZSTD_BUILD_SHARED=OFF -DZSTD_BUILD_STATIC=ON \
    -DZSTD_BUILD_PROGRAMS=OFF -DZSTD_BUILD_TESTS=OFF -DZSTD_MULTITHREAD_SUPPORT=OFF
}

build_lzma() {
  # No getopt_long: only liblzma, not the xz and xzdec programs.
  cross_cmake lzma "$(srcdir xz-utils)" -DHAVE_GETOPT_LONG=OFF -DBUILD_TESTING=OFF
}

build_webp() {
  cross_cmake webp "$(srcdir libwebp)" -DWEBP_BUILD_ANIM_UTILS=OFF -DWEBP_BUILD_CWEBP=OFF \
    -DWEBP_BUILD_DWEBP=OFF -DWEBP_BUILD_GIF2WEBP=OFF -DWEBP_BUILD_IMG2WEBP=OFF \
    -DWEBP_BUILD_VWEBP=OFF -DWEBP_BUILD_WEBPINFO=OFF -DWEBP_BUILD_WEBPMUX=OFF \
    -DWEBP_BUILD_LIBWEBPMUX=OFF -DWEBP_BUILD_EXTRAS=OFF
}

build_deflate() {
  # libdeflate 1.14 builds with its own Makefile only; it builds in its source folder.
  local src
  src=$(srcdir libdeflate)
  make -C "$src" -j "$jobs" CC=x86_64-w64-mingw32-gcc-posix AR=x86_64-w64-mingw32-gcc-ar-posix \
    CFLAGS="-O2 -ffile-prefix-map=$work/src/=/usr/src/" libdeflatestatic.lib
  mkdir -p "$stage/lib" "$stage/include"
  cp "$src/libdeflatestatic.lib" "$stage/lib/libdeflate.a"
  cp "$src/libdeflate.h" "$stage/include/"
}

build_proj() {
  cross_cmake proj "$(srcdir proj)" -DENABLE_TIFF=OFF -DENABLE_CURL=OFF -DBUILD_APPS=OFF \
    -DBUILD_TESTING=OFF -DSQLITE3_INCLUDE_DIR="$stage/include" \
    -DSQLITE3_LIBRARY="$stage/lib/libsqlite3.a" -DEXE_SQLITE3=/usr/bin/sqlite3
}

build_gdal() {
  local ojp src
  ojp=$(find "$stage/include" -maxdepth 1 -type d -name 'openjpeg-*' | head -n 1)
  src=$(srcdir gdal)
  # Built with GCC, GDAL has no DllMain: a thread's GDAL state (its error
  # context, thread-local options, PROJ context; about 0.1 MiB) stayed when
  # the thread ended. This adds the thread-end part of the DllMain GDAL has
  # when built with Microsoft's compiler, not its GDALDestroy at unload, which
  # at process exit could wait for a lock held by a thread already ended.
  cat >>"$src/gcore/gdaldllmain.cpp" <<'EOF'

#if defined(__MINGW32__) && !defined(_MSC_VER)
#include <windows.h>

extern "C" BOOL WINAPI DllMain(HINSTANCE, DWORD dwReason, LPVOID)
{
    if (dwReason == DLL_THREAD_DETACH)
        CPLCleanupTLS();
    return TRUE;
}
#endif
EOF
  # Every raster driver that needs no outside library, and the vector drivers
  # that raster formats stand on: GeoPackage (its rasters, and MBTiles, with
  # MVT, which needs OSM), SQLite (Rasterlite), AVC (Arc/Info binary grids)
  # and CAD (rasters in DWG files).
  # PDF is left out: without poppler or pdfium it only writes.
  # OPJ_STATIC, LZMA_API_STATIC: the libraries are linked into GDAL's DLL, not
  # imported from their own.
  extra_flags="-DOPJ_STATIC -DLZMA_API_STATIC" cross_cmake gdal "$src" -DBUILD_SHARED_LIBS=ON \
    -DGDAL_USE_EXTERNAL_LIBS=OFF -DGDAL_USE_INTERNAL_LIBS=ON \
    -DGDAL_BUILD_OPTIONAL_DRIVERS=ON -DOGR_BUILD_OPTIONAL_DRIVERS=OFF \
    -DOGR_ENABLE_DRIVER_GPKG=ON -DOGR_ENABLE_DRIVER_SQLITE=ON -DOGR_ENABLE_DRIVER_AVC=ON \
    -DOGR_ENABLE_DRIVER_OSM=ON -DOGR_ENABLE_DRIVER_MVT=ON -DOGR_ENABLE_DRIVER_CAD=ON \
    -DGDAL_ENABLE_DRIVER_PDF=OFF \
    -DGDAL_USE_SQLITE3=ON -DSQLite3_INCLUDE_DIR="$stage/include" \
    -DSQLite3_LIBRARY="$stage/lib/libsqlite3.a" \
    -DGDAL_USE_ZSTD=ON -DGDAL_USE_LIBLZMA=ON -DGDAL_USE_WEBP=ON -DGDAL_USE_DEFLATE=ON \
    -DGDAL_USE_OPENJPEG=ON -DOPENJPEG_INCLUDE_DIR="$ojp" \
    -DOPENJPEG_LIBRARY="$stage/lib/libopenjp2.a" \
    -DPROJ_DIR="$stage/lib/cmake/proj" \
    -DBUILD_PYTHON_BINDINGS=OFF -DBUILD_JAVA_BINDINGS=OFF -DBUILD_CSHARP_BINDINGS=OFF \
    -DBUILD_TESTING=OFF -DBUILD_DOCS=OFF
}

build_googletest() {
  # Win32 threading inside GoogleTest: with pthreads its mutex would differ in
  # layout between the library and a program that does not define GTEST_HAS_PTHREAD.
  cross_cmake googletest "$(srcdir googletest)" -DBUILD_GMOCK=ON -Dgtest_disable_pthreads=ON
}

build_benchmark() {
  cross_cmake benchmark "$(srcdir benchmark)" -DBENCHMARK_ENABLE_TESTING=OFF \
    -DBENCHMARK_ENABLE_GTEST_TESTS=OFF -DBENCHMARK_ENABLE_WERROR=OFF \
    -DBENCHMARK_ENABLE_LTO=OFF -DBENCHMARK_INSTALL_DOCS=OFF -DBENCHMARK_ENABLE_INSTALL=ON \
    -DGIT_VERSION=1.7.1
}

# Text files name the stage; after the rename they must name the prefix. The
# DLL's compiled-in fallback data folders keep naming the stage, which is gone
# by then: programs must find GDAL's and PROJ's data the way a user's machine does.
relocate() {
  grep -rlI --null -F "$stage" "$stage" | xargs -0 -r sed -i "s|$stage|$prefix|g"
}

winpath() { local p=$1; echo "Z:${p//\//\\}"; }

# Debian's GDAL drivers that this build leaves out, each needing a large
# outside library or the network (scripts/windows/README.md says why).
left_out=(
  PDF FITS HDF4 HDF4Image HDF5 HDF5Image BAG netCDF HEIF PostGISRaster
  WCS WMS PLMOSAIC EEDAI DAAS PLSCENES NGW HTTP
)

# The driver names of a gdalinfo --formats listing, sorted.
driver_names() { tr -d '\r' | sed -n 's/^  \([^ ]*\) -.*/\1/p' | sort; }

# The cross-built gdalinfo under Wine must print what Debian's gdalinfo prints,
# and have Debian's drivers but those left out.
check_gdal() {
  local data=$root/tests/data samples=$work/samples f
  export GDAL_DATA PROJ_DATA PROJ_LIB
  GDAL_DATA=$(winpath "$stage/share/gdal") PROJ_DATA=$(winpath "$stage/share/proj") PROJ_LIB=$PROJ_DATA
  "$here/wine-run.sh" "$stage/bin/gdalinfo.exe" --formats | tr -d '\r' | tee "$work/logs/formats.txt"
  env -u GDAL_DATA -u PROJ_DATA -u PROJ_LIB gdalinfo --formats | driver_names >"$work/debian-drivers.txt"
  printf '%s\n' "${left_out[@]}" | sort >"$work/left-out.txt"
  if [ -n "$(comm -13 "$work/debian-drivers.txt" "$work/left-out.txt")" ]; then
    die "left out, but not among Debian's drivers: $(comm -13 "$work/debian-drivers.txt" "$work/left-out.txt" | tr '\n' ' ')"
  fi
  if ! diff <(comm -23 "$work/debian-drivers.txt" "$work/left-out.txt") <(driver_names <"$work/logs/formats.txt"); then
    die "the drivers differ from Debian's but those left out ('<' only Debian's, '>' only these)"
  fi
  for f in byte.tif RGB.byte.tif utmsmall.img byte.jp2 stefan_full_rgba_alpha_1bit.jp2 \
           test.png 8bit_pal.bmp bug407.gif albania.jpg; do
    [ -f "$data/$f" ] || die "test file $data/$f is missing"
    same_gdalinfo "$data" "$f"
  done
  # Debian's GDAL makes them, with its own data.
  env -u GDAL_DATA -u PROJ_DATA -u PROJ_LIB "$here/samples.sh" "$samples" "$data" >"$work/samples.txt" ||
    die "the samples could not be made"
  while read -r f; do
    same_gdalinfo "$samples" "$f"
  done <"$work/samples.txt"
  /usr/lib/wine/wineserver -k || true
}

same_gdalinfo() { # same_gdalinfo FOLDER FILE: gdalinfo -checksum of FILE in FOLDER, both builds
  local native cross
  native=$(cd "$1" && env -u GDAL_DATA -u PROJ_DATA -u PROJ_LIB gdalinfo -checksum "$2")
  # A driver may name its other files with Windows' separator (.\name.gri).
  cross=$(cd "$1" && "$here/wine-run.sh" "$stage/bin/gdalinfo.exe" -checksum "$2" | tr -d '\r' |
          sed '/^Files:/,/^Size is/ s|\\|/|g')
  echo "== $2"
  echo "$cross"
  grep -q 'Checksum=' <<<"$native" || die "Debian's gdalinfo gave no checksum for $2"
  if [ "$native" != "$cross" ]; then
    diff <(echo "$native") <(echo "$cross") || true
    die "gdalinfo.exe -checksum $2 differs from Debian's gdalinfo"
  fi
}

# The toolchain file links the runtime statically: none of its DLLs may be needed.
check_imports() { # check_imports FILE...
  local f bad=0
  for f in "$@"; do
    x86_64-w64-mingw32-objdump -p "$f" | sed -n 's/^\tDLL Name: //p' | sort -f >"$work/logs/imports.txt"
    echo "${f##*/}: $(tr '\n' ' ' <"$work/logs/imports.txt")"
    if grep -viE '^(kernel32|advapi32|shell32|user32|ole32|ws2_32|shlwapi|msvcrt|libgdal-[0-9]+)\.dll$' "$work/logs/imports.txt"; then
      echo "$f imports a DLL that a Windows machine does not have"
      bad=1
    fi
  done
  return $bad
}

# GoogleTest's first sample and Google Benchmark's README example, built
# against the stage with the toolchain file and run under Wine.
check_test_libs() {
  local ex=$work/examples gt
  gt=$(srcdir googletest)/googletest/samples
  mkdir -p "$ex"
  cat >"$ex/bench.cpp" <<'EOF'
#include <benchmark/benchmark.h>
#include <string>
static void BM_StringCreation(benchmark::State& state) {
  for (auto _ : state) {
    std::string empty_string;
    benchmark::DoNotOptimize(empty_string);
  }
}
BENCHMARK(BM_StringCreation);
static void BM_StringCopy(benchmark::State& state) {
  std::string x = "hello";
  for (auto _ : state) {
    std::string copy(x);
    benchmark::DoNotOptimize(copy);
  }
}
BENCHMARK(BM_StringCopy);
BENCHMARK_MAIN();
EOF
  cat >"$ex/CMakeLists.txt" <<EOF
cmake_minimum_required(VERSION 3.20)
project(examples CXX)
find_package(GTest CONFIG REQUIRED)
find_package(benchmark CONFIG REQUIRED)
add_executable(sample1_unittest $gt/sample1.cc $gt/sample1_unittest.cc)
target_include_directories(sample1_unittest PRIVATE $gt)
target_link_libraries(sample1_unittest GTest::gtest_main)
add_executable(bench bench.cpp)
target_link_libraries(bench benchmark::benchmark)
EOF
  cmake -G Ninja -S "$ex" -B "$ex/build" -DCMAKE_TOOLCHAIN_FILE="$toolchain" -DVLM_WIN_DEPS="$stage" \
    -DCMAKE_BUILD_TYPE=Release
  cmake --build "$ex/build" -j "$jobs"
  check_imports "$ex/build/sample1_unittest.exe" "$ex/build/bench.exe"
  "$here/wine-run.sh" "$ex/build/sample1_unittest.exe" | tr -d '\r' | tee "$ex/gtest.txt"
  grep -q '^\[  PASSED  \] 6 tests' "$ex/gtest.txt"
  "$here/wine-run.sh" "$ex/build/bench.exe" --benchmark_min_time=0.01 | tr -d '\r' | tee "$ex/bench.txt"
  grep -q '^BM_StringCopy' "$ex/bench.txt"
  /usr/lib/wine/wineserver -k || true
}

# What a program linked against the prefix needs at run time: GDAL's DLL must
# import only Windows' own DLLs, and export no runtime.
check_dll() {
  local dll
  dll=$(find "$stage/bin" -maxdepth 1 -name 'libgdal*.dll' | head -n 1)
  [ -n "$dll" ] || die "no GDAL DLL in $stage/bin"
  check_imports "$dll" "$stage"/bin/*.exe
  if x86_64-w64-mingw32-objdump -p "$dll" | grep -qE '\b_Unwind_Resume\b'; then
    die "GDAL's DLL exports the static runtime"
  fi
  [ -f "$stage/share/proj/proj.db" ] || die "no proj.db in share/proj"
  [ -f "$stage/share/gdal/gdalvrt.xsd" ] || die "no GDAL data in share/gdal"
}

# The licences of what GDAL's DLL holds, one file each with its name above it,
# for the package's README.
collect_licences() {
  local d=$stage/licenses gdal
  gdal=$(srcdir gdal)
  mkdir -p "$d"
  licence gdal "GDAL ($(pinned gdal))" "$gdal/LICENSE.TXT"
  licence gdal_libtiff "libtiff, in GDAL" <(sed -n '1,/\*\//p' "$gdal/frmts/gtiff/libtiff/tiff.h")
  licence gdal_libgeotiff "libgeotiff, in GDAL" <(sed -n '1,/\*\*\*\*\/$/p' "$gdal/frmts/gtiff/libgeotiff/geo_new.c")
  licence gdal_zlib "zlib, in GDAL" <(sed -n '1,/\*\//p' "$gdal/frmts/zlib/zlib.h")
  licence gdal_libjpeg "libjpeg, in GDAL: this software is based in part on the work of the Independent JPEG Group" \
    <(sed -n '/^LEGAL ISSUES$/,/^REFERENCES$/p' "$gdal/frmts/jpeg/libjpeg/README" | sed '$d')
  licence gdal_libpng "libpng, in GDAL" "$gdal/frmts/png/libpng/LICENSE"
  licence gdal_giflib "giflib, in GDAL" "$gdal/frmts/gif/giflib/COPYING"
  licence gdal_json-c "json-c, in GDAL" "$gdal/ogr/ogrsf_frmts/geojson/libjson/COPYING"
  licence gdal_lerc "LERC, in GDAL" "$gdal/third_party/LercLib/LICENSE"
  licence gdal_opencad "libopencad, in GDAL" \
    <(sed -n '1,/\*\*\*\*\/$/p' "$gdal/ogr/ogrsf_frmts/cad/libopencad/opencad.h")
  licence proj "PROJ ($(pinned proj))" "$(srcdir proj)/COPYING"
  licence openjpeg "OpenJPEG ($(pinned openjpeg2))" "$(srcdir openjpeg2)/LICENSE"
  licence sqlite "SQLite ($(pinned sqlite3))" <(echo "SQLite is in the public domain.")
  licence zstd "zstd ($(pinned libzstd))" "$(srcdir libzstd)/LICENSE"
  licence liblzma "liblzma ($(pinned xz-utils))" "$(srcdir xz-utils)/COPYING"
  licence libwebp "libwebp ($(pinned libwebp))" "$(srcdir libwebp)/COPYING" "$(srcdir libwebp)/PATENTS"
  licence libdeflate "libdeflate ($(pinned libdeflate))" "$(srcdir libdeflate)/COPYING"
  # The toolchain's runtime, linked into GDAL's DLL, VlmGDAL.dll and every
  # program: from its Debian packages' copyright files.
  local gcc=/usr/share/doc/gcc-mingw-w64-x86-64-posix/copyright
  local mingw=/usr/share/doc/mingw-w64-x86-64-dev/copyright
  mkdir -p "$d/runtime"
  licence runtime/gcc "libstdc++ and libgcc, GCC's runtime libraries ($(installed gcc-mingw-w64-x86-64-posix))" \
    <(sed -n '/^GCC is Copyright/,/^ - libvtv$/p' "$gcc"; echo
      sed -n '/^GCC RUNTIME LIBRARY EXCEPTION$/,/^requirements of the license of GCC\.$/p' "$gcc")
  licence runtime/winpthreads "winpthreads, POSIX threads for Windows ($(installed mingw-w64-x86-64-dev))" \
    <(dep5_paragraphs "$mingw" 'mingw-w64-libraries/winpthreads/*' \
        'mingw-w64-libraries/winpthreads/include/pthread.h' 'mingw-w64-libraries/winpthreads/src/clock.c' \
        'mingw-w64-libraries/winpthreads/src/libgcc/dll_math.c')
  licence runtime/mingw-w64 "The MinGW-w64 C runtime's start-up and support code ($(installed mingw-w64-x86-64-dev))" \
    <(dep5_paragraphs "$mingw" '*' 'mingw-w64-crt/gdtoa/*')
  local f
  for f in "$d"/runtime/*.txt; do
    [ "$(wc -l <"$f")" -gt 10 ] || die "no licence text in $f (has $gcc or $mingw changed its layout?)"
  done
}
installed() { # installed PACKAGE: "Debian's PACKAGE VERSION" as installed
  echo "Debian's $1 $(dpkg-query -W -f='${Version}' "$1")"
}
# The paragraphs of a Debian machine-readable copyright file whose Files
# field begins with one of the patterns, then the texts of the licences they
# name that stand in paragraphs of their own.
dep5_paragraphs() { # dep5_paragraphs COPYRIGHT PATTERN...
  local file=$1
  shift
  awk -v wanted="$(printf '%s\n' "$@")" '
    BEGIN { RS = ""; n = split(wanted, w, "\n"); for (i = 1; i <= n; i++) if (w[i] != "") want[w[i]] = 1 }
    {
      head = $0; sub(/\n.*/, "", head)
      if (head ~ /^Files: /) {
        if (!(substr(head, 8) in want)) next
        print $0; print ""
        # A licence named on the paragraph'"'"'s last line has its text elsewhere.
        if (match($0, /\nLicense: [^\n]*$/)) {
          name = substr($0, RSTART + 10, RLENGTH - 10)
          if (!(name in needed)) { needed[name] = 1; order[++count] = name }
        }
      } else if (head ~ /^License: /) {
        text[substr(head, 10)] = $0
      }
    }
    END { for (i = 1; i <= count; i++) if (order[i] in text) { print text[order[i]]; print "" } }' "$file"
}
licence() { # licence NAME HEADING FILE...: licenses/NAME.txt, the files below the heading
  local name=$1 heading=$2
  shift 2
  { echo "$heading"; echo "${heading//?/-}"; cat "$@"; } >"$stage/licenses/$name.txt"
}
pinned() { # pinned SOURCE: "Debian's SOURCE VERSION" of the pins
  local pin
  for pin in "${pins[@]}"; do
    [ "${pin%%=*}" = "$1" ] && { echo "Debian's $1 ${pin#*=}"; return; }
  done
  die "no pin for $1"
}

write_info() {
  {
    echo "prefix: $prefix"
    echo "built: $(date -u +%Y-%m-%dT%H:%M:%SZ) in $((SECONDS - started)) s"
    echo "sources:"; printf '  %s\n' "${pins[@]}"
    echo "compiler:"; compiler_version | sed 's/^/  /'
    echo "gdal: $(find "$stage/bin" -maxdepth 1 -name 'libgdal*.dll' -printf '%f\n')"
    echo "gdal drivers: $(driver_names <"$work/logs/formats.txt" | tr '\n' ' ')"
    echo "left out of Debian's: ${left_out[*]}"
  } >"$stage/build-info.txt"
  # The drivers, for the package's README.
  cp "$work/logs/formats.txt" "$stage/gdal-formats.txt"
}

# Lanes of steps in order, side by side: only GDAL needs them all.
database_lane() { step sqlite build_sqlite; step proj build_proj; }
codecs_lane() {
  step openjpeg build_openjpeg; step zstd build_zstd; step lzma build_lzma
  step webp build_webp; step deflate build_deflate
}
test_libs_lane() { step googletest build_googletest; step benchmark build_benchmark; }
side_by_side() { # side_by_side FUNCTION...: runs them at once, fails if one failed
  local pids=() pid failed=0 f
  for f in "$@"; do
    "$f" &
    pids+=($!)
  done
  for pid in "${pids[@]}"; do wait "$pid" || failed=1; done
  [ $failed = 0 ] || die "a build step failed"
}

log "building $prefix (logs in $work/logs)"
step fetch fetch_sources
side_by_side database_lane codecs_lane test_libs_lane
step gdal build_gdal
step relocate relocate
step check-dll check_dll
step check-gdal check_gdal
step check-test-libs check_test_libs
step licences collect_licences
write_info
# What the checks printed stays with the prefix.
mkdir -p "$stage/checks"
cp "$work"/logs/check-*.log "$stage/checks/"
mv -T "$stage" "$prefix"
rm -rf "$work"
trap - EXIT
log "built $prefix in $((SECONDS - started)) s"
echo "$prefix" >&3
