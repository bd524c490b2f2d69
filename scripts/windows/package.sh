#!/usr/bin/env bash
# Makes the Windows package from the Windows build (scripts/windows/build.sh):
# build-win/VlmGDAL-<version>-win64.zip, with cpack's ZIP generator and the
# install rules of cmake/WindowsPackage.cmake. Prints the zip's path; its size
# and the time taken go to standard error.
set -euo pipefail
cd "$(dirname "$0")/../.."
start=$(date +%s)
dir="${VLM_WIN_BUILD_DIR:-build-win}"
[ -f "$dir/CPackConfig.cmake" ] || { echo "package: no Windows build in $dir (run scripts/windows/build.sh)" >&2; exit 1; }
name=$(sed -n 's/^set(CPACK_PACKAGE_FILE_NAME "\(.*\)")$/\1/p' "$dir/CPackConfig.cmake")
[ -n "$name" ] || { echo "package: $dir/CPackConfig.cmake names no package file" >&2; exit 1; }
rm -f "$dir/$name.zip"
cpack -G ZIP --config "$dir/CPackConfig.cmake" -B "$(cd "$dir" && pwd)" > "$dir/cpack.log" 2>&1 ||
  { cat "$dir/cpack.log" >&2; exit 1; }
[ -f "$dir/$name.zip" ] || { cat "$dir/cpack.log" >&2; echo "package: cpack made no $dir/$name.zip" >&2; exit 1; }
echo "windows package: $dir/$name.zip, $(stat -c %s "$dir/$name.zip") bytes in $(( $(date +%s) - start )) s" >&2
echo "$dir/$name.zip"
