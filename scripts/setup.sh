#!/usr/bin/env bash
# Installs what the project needs to build and test on Debian 12.
set -euo pipefail
cd "$(dirname "$0")/.."
# dpkg-dev and file: cpack -G DEB works out the package's dependencies with dpkg-shlibdeps.
packages=(cmake make g++ clang binutils libgdal-dev gdal-bin zlib1g-dev googletest libgtest-dev
          libbenchmark-dev dpkg-dev file chromium libz-mingw-w64-dev)
# Node.js for the browser test: Debian's, unless a node and npm are already there.
command -v node >/dev/null && command -v npm >/dev/null || packages+=(nodejs npm)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  sudo_cmd=""
  [ "$(id -u)" -ne 0 ] && sudo_cmd="sudo"
  $sudo_cmd apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo_cmd apt-get install -y -qq "${missing[@]}"
fi
# Playwright's client library for the browser test, at the version the lock file names.
if [ ! -d tests/browser/node_modules/playwright-core ]; then
  (cd tests/browser && npm ci --no-audit --no-fund --loglevel=error)
fi
