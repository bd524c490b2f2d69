#!/usr/bin/env bash
# Installs the dependencies, builds, makes the demo's sample image if it is
# missing, and starts the interactive viewer on it (and on any further files
# given): open the address it prints. Ctrl-C stops it.
# usage: scripts/viewer.sh [--port N] [FILE...]
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
bash scripts/build.sh
build="${VLM_BUILD_DIR:-build}"
out="${VLM_DEMO_DIR:-$build/demo}"
mkdir -p "$out"
[ -s "$out/sample.tif" ] || "$build/vlmsample" "$out/sample.tif" 6000 5000 3
port=8080
files=()
while [ $# -gt 0 ]; do
  case "$1" in
    --port) port="$2"; shift 2 ;;
    *) files+=("$1"); shift ;;
  esac
done
exec "$build/vlmview" serve "$out/sample.tif" "${files[@]}" --port "$port"
