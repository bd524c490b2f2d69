#!/usr/bin/env bash
# Cross-builds VlmGDAL.dll, the test suite, the C host, vlmview and the
# micro-benchmarks for 64-bit Windows into build-win/ (or $VLM_WIN_BUILD_DIR),
# and the package build-win/VlmGDAL-<version>-win64.zip (scripts/windows/package.sh).
# Extra cmake options are passed through. VLM_WIN_DEPS names a prefix of
# cross-built dependencies to use instead of the one deps.sh builds or reuses.
set -euo pipefail
cd "$(dirname "$0")/../.."
start=$(date +%s)
# zlib for vlmview's PNG writer; the compilers, Wine and GDAL's tools come
# with deps.sh (cpack makes the package, cmake -E tar unpacks it for its check).
missing=()
for p in libz-mingw-w64-dev; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  sudo_cmd=""
  [ "$(id -u)" -ne 0 ] && sudo_cmd="sudo"
  $sudo_cmd apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo_cmd apt-get -o DPkg::Lock::Timeout=300 install -y -qq "${missing[@]}" >/dev/null
fi
prefix="${VLM_WIN_DEPS:-}"
[ -n "$prefix" ] || prefix=$(bash scripts/windows/deps.sh --print-prefix)
dir="${VLM_WIN_BUILD_DIR:-build-win}"
# A folder configured against another prefix is configured afresh: CMake would
# keep finding the old prefix's GDAL through its cached GDAL_DIR.
if [ -f "$dir/CMakeCache.txt" ] && grep -q '^GDAL_DIR:' "$dir/CMakeCache.txt" &&
   ! grep -q "^GDAL_DIR:PATH=$prefix/" "$dir/CMakeCache.txt"; then
  rm -f "$dir/CMakeCache.txt"
fi
cmake -S . -B "$dir" -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake -DVLM_WIN_DEPS="$prefix" \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVLM_BUILD_BENCH=ON "$@" >/dev/null
cmake --build "$dir" -j8
echo "windows build: $dir/VlmGDAL.dll in $(( $(date +%s) - start )) s"
VLM_WIN_BUILD_DIR="$dir" bash scripts/windows/package.sh > /dev/null
