#!/usr/bin/env bash
# Builds the Microsoft-ABI test hosts (clang in Microsoft's C++ ABI on mingw-w64's
# headers, lld-link against its import libraries, no C runtime) and runs them under
# Wine against a Windows build: the bitmap objects alone, then VlmGDAL.dll on a
# sample of every pixel format, then a fault inside the plug-in, which must fail;
# last, vlmview.exe's GDI+-encoded PNGs against the Linux build's renders.
#   msvc_host.sh [BUILD_DIR] [ROUNDS]     (default build-win, 300)
set -euo pipefail
cd "$(dirname "$0")/../.."
build="${1:-build-win}"
rounds="${2:-300}"
[ -f "$build/VlmGDAL.dll" ] || { echo "msvc_host.sh: no $build/VlmGDAL.dll" >&2; exit 1; }
[ -f "$build/BitmapObjects.dll" ] || { echo "msvc_host.sh: no $build/BitmapObjects.dll" >&2; exit 1; }

# clang and lld-link for the hosts, python3 for the PNG comparison, gdal-bin for a sample.
missing=()
for pkg in clang lld python3 gdal-bin; do
  dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q 'install ok installed' || missing+=("$pkg")
done
if [ "${#missing[@]}" -gt 0 ]; then
  sudo_cmd=""
  [ "$(id -u)" -ne 0 ] && sudo_cmd="sudo"
  DEBIAN_FRONTEND=noninteractive $sudo_cmd apt-get -o DPkg::Lock::Timeout=300 install -y -qq \
    "${missing[@]}" >/dev/null
fi

mingw=/usr/x86_64-w64-mingw32
flags=(--target=x86_64-pc-windows-msvc -fgnuc-version=4.2.1 -std=c++17 -O1 -fno-exceptions
       -fno-rtti -mno-stack-arg-probe -D__CRT__NO_INLINE -Wall -Wextra -Werror
       -isystem "$mingw/include" -Iinclude)
libs=()
for lib in kernel32 user32 shell32 gdiplus; do libs+=("$mingw/lib/lib$lib.a"); done
for host in MsvcObjectsHost:msvc_objects_host MsvcHost:msvc_host; do
  source="${host%%:*}" exe="${host##*:}"
  clang++ "${flags[@]}" -c "tests/windows/$source.cpp" -o "$build/$source.obj"
  lld-link /nologo /nodefaultlib /entry:HostMain /subsystem:console "/out:$build/$exe.exe" \
    "$build/$source.obj" "${libs[@]}"
done

# The same Wine set-up as test.sh: GDAL's DLL and data beside the programs.
export WINEPREFIX="$PWD/$build/wine" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
export GDAL_CACHEMAX=64
if [ ! -f "$build/libgdal-32.dll" ] || [ ! -d "$build/share/proj" ]; then
  prefix="${VLM_WIN_DEPS:-}"
  [ -n "$prefix" ] || prefix=$(bash scripts/windows/deps.sh --no-build)
  cp -u "$prefix/bin/libgdal-32.dll" "$build/"
  mkdir -p "$build/share"
  for d in gdal proj; do [ -d "$build/share/$d" ] || cp -r "$prefix/share/$d" "$build/share/"; done
fi
wine() { /usr/lib/wine/wine64 "$@"; }
winpath() { printf 'Z:%s' "$(realpath "$1")" | tr / '\\'; }

echo "== the bitmap objects alone"
wine "$build/msvc_objects_host.exe"

# Samples of every pixel format, copied beside each other (the CMYK VRT reads rgbsmall.tif).
data=tests/data
samples="$build/msvc-host-data"
rm -rf "$samples" && mkdir -p "$samples"
cp "$data/rgbsmall.tif" "$data/stefan_full_rgba.tif" "$data/small_world_pct.tif" \
   "$data/int16.tif" tests/windows/cmyk_bands.vrt "$samples/"
# A larger one: GetBmp's 128-byte placeholder describes 8,000,000 bytes there.
gdal_translate -q -outsize 2000 1000 "$data/small_world_pct.tif" "$samples/wide_world.tif"
files=()
for f in rgbsmall.tif stefan_full_rgba.tif small_world_pct.tif int16.tif cmyk_bands.vrt wide_world.tif; do
  files+=("$(winpath "$samples/$f")")
done
echo "== VlmGDAL.dll from a Microsoft-ABI host, $rounds rounds"
wine "$build/msvc_host.exe" "$(winpath "$build/VlmGDAL.dll")" "$rounds" "${files[@]}"

echo "== a fault inside the plug-in is reported as a failure"
set +e
fault=$(wine "$build/msvc_host.exe" "$(winpath "$build/VlmGDAL.dll")" --provoke-fault 2>&1)
rc=$?
set -e
echo "  as expected: $fault"
if [ "$rc" -ne 3 ] || ! grep -q 'FAIL fault 0xc0000005 .*VlmGDAL.dll' <<<"$fault"; then
  echo "msvc_host.sh: the fault was not caught and reported (exit $rc)" >&2
  exit 1
fi
echo "== vlmview.exe saves through GDI+'s PNG encoder; its pixels equal the Linux render"
linux="${VLM_BUILD_DIR:-build}"
if [ ! -x "$linux/vlmview" ]; then
  echo "  no Linux build in $linux (scripts/build.sh): renders not compared"
  echo "msvc_host.sh: passed"
  exit 0
fi
renders="$build/msvc-host-renders"
rm -rf "$renders" && mkdir -p "$renders"
for f in rgbsmall.tif stefan_full_rgba.tif small_world_pct.tif int16.tif cmyk_bands.vrt; do
  "$linux/vlmview" --plugin "$linux/VlmGDAL.so" render "$(realpath "$samples/$f")" --no-wait \
    -o "$renders/$f.linux.png" >/dev/null
  wine "$build/vlmview.exe" --plugin "$(winpath "$build/VlmGDAL.dll")" render \
    "$(winpath "$samples/$f")" --no-wait -o "$(winpath "$renders")\\$f.windows.png" |
    grep '^written:' | sed "s|^|  $f: |"
  printf '  %s: ' "$f"
  python3 tests/windows/png_same_pixels.py "$renders/$f.linux.png" "$renders/$f.windows.png"
done
echo "msvc_host.sh: passed"
