#!/usr/bin/env bash
# Installs the dependencies, builds, and runs the substitute host on its own sample.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
bash scripts/build.sh
build="${VLM_BUILD_DIR:-build}"
"$build/vlmview" filters
