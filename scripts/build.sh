#!/usr/bin/env bash
# Configures and builds into build/ (or $VLM_BUILD_DIR) with extra cmake options passed through.
set -euo pipefail
cd "$(dirname "$0")/.."
dir="${VLM_BUILD_DIR:-build}"
cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo "$@" >/dev/null
cmake --build "$dir" -j"$(nproc)"
