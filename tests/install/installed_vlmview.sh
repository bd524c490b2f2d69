#!/usr/bin/env bash
# Runs an installed vlmview without --plugin and checks that it loaded the plug-in installed
# beside it (ld.so's own report of what was loaded) and what it prints of a sample.
# usage: installed_vlmview.sh VLMVIEW EXPECTED_PLUGIN TESTDATA_FOLDER
set -euo pipefail
vlmview="$1" plugin="$2" testdata="$3"
work=$(mktemp -d /tmp/installed_vlmview-XXXXXX)
trap 'rm -rf "$work"' EXIT
cp "$testdata/byte.tif" "$work/byte.tif"
status=0
fail() { echo "installed_vlmview: $*" >&2; status=1; }

LD_DEBUG=files "$vlmview" info "$work/byte.tif" > "$work/info.out" 2> "$work/info.err" ||
  fail "vlmview info exited with $?"
cat "$work/info.out"
grep -q "file=$plugin \[0\];  dynamically loaded by" "$work/info.err" ||
  fail "the plug-in loaded is not $plugin: $(grep -m1 -o 'file=[^ ]*VlmGDAL[^ ]*' "$work/info.err")"
# byte.tif: GTiff, 20 x 20, one gray Byte band (testdata README); rows of 20 16-bit values.
for line in "bands:         1" "size:          20 x 20" "stride:        40" \
            "pixel format:  16bppGrayScale (1052676)" "two-colour:    no" "georeferenced: yes"; do
  grep -qxF "$line" "$work/info.out" || fail "no line '$line'"
done

# The filter file installed beside the plug-in holds the built-in list's sixteen pairs.
"$vlmview" filters > "$work/filters.out" || fail "vlmview filters exited with $?"
grep -qF "(16 pairs, 434 characters)" "$work/filters.out" || fail "GetFilter: not the sixteen pairs"
exit $status
