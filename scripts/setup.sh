#!/usr/bin/env bash
# Installs what the project needs on Debian 12, by purpose.
# usage: scripts/setup.sh [bench] [test] [fuzz]
#   (always)  what the demo and the viewer build with: the compiler, CMake,
#             GDAL, zlib and GoogleTest (the default build compiles the suite)
#   bench     Google Benchmark, for the micro-benchmarks; libvips' tools, which
#             the end-to-end bench compares with
#   test      the test command's tools besides: the benchmarks, dpkg-dev and
#             file for the Debian package's check (cpack works out its
#             dependencies with dpkg-shlibdeps), chromium, Node.js and
#             Playwright for the viewer's browser test
#   fuzz      clang, for the fuzz targets
set -euo pipefail
cd "$(dirname "$0")/.."
packages=(cmake make g++ binutils libgdal-dev gdal-bin zlib1g-dev googletest libgtest-dev)
browser=0
for purpose in "$@"; do
  case "$purpose" in
    bench) packages+=(libbenchmark-dev libvips-tools) ;;
    test)
      packages+=(libbenchmark-dev dpkg-dev file chromium)
      # Node.js: Debian's, unless a node and npm are already there.
      command -v node >/dev/null && command -v npm >/dev/null || packages+=(nodejs npm)
      browser=1
      ;;
    fuzz) packages+=(clang) ;;
    *) sed -n '2,12p' "$0" >&2; exit 2 ;;
  esac
done
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  sudo_cmd=""
  [ "$(id -u)" -ne 0 ] && sudo_cmd="sudo"
  $sudo_cmd apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo_cmd apt-get -o DPkg::Lock::Timeout=300 install -y -qq \
    "${missing[@]}"
fi
# Playwright's client library for the browser test, at the version the lock file names.
if [ "$browser" = 1 ] && [ ! -d tests/browser/node_modules/playwright-core ]; then
  (cd tests/browser && npm ci --no-audit --no-fund --loglevel=error)
fi
