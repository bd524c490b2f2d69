#!/usr/bin/env bash
# Builds the Debian package into a temporary folder, checks its fields and contents, unpacks it
# and drives the unpacked plug-in with the C host and the unpacked vlmview.
# usage: deb_package.sh CPACK BUILD_DIR LIBDIR C_HOST TESTDATA_FOLDER
set -euo pipefail
cpack="$1" build="$2" libdir="$3" c_host="$4" testdata="$5"
here="$(cd "$(dirname "$0")" && pwd)"
work=$(mktemp -d /tmp/deb_package-XXXXXX)
trap 'rm -rf "$work"' EXIT
status=0
fail() { echo "deb_package: $*" >&2; status=1; }

"$cpack" -G DEB --config "$build/CPackConfig.cmake" -B "$work/out" > "$work/cpack.log" 2>&1 ||
  { cat "$work/cpack.log"; exit 1; }
debs=("$work"/out/vlmgdal_*.deb)
[ ${#debs[@]} -eq 1 ] && [ -f "${debs[0]}" ] || { cat "$work/cpack.log"; echo "deb_package: no single vlmgdal_*.deb" >&2; exit 1; }
deb="${debs[0]}"
echo "package: $(basename "$deb"), $(stat -c %s "$deb") bytes"
dpkg-deb -f "$deb" Package Version Architecture Maintainer Depends

# The GDAL runtime package is the one owning the library the plug-in needs,
# as the package database tells it.
# awk reads to the end: a reader that stops early ends ldd with SIGPIPE, which
# pipefail would turn into a failure.
gdal_file=$(ldd "$build/VlmGDAL.so" | awk '$1 ~ /^libgdal\.so/ && $2 == "=>" && !found { print $3; found = 1 }')
[ -n "$gdal_file" ] || fail "ldd finds no libgdal for the plug-in"
gdal_package=$(dpkg -S "$(readlink -f "$gdal_file")" | awk -F: 'NR == 1 { print $1 }')
[ -n "$gdal_package" ] || fail "cannot tell which package holds $gdal_file"
depends=$(dpkg-deb -f "$deb" Depends)
[[ ", $depends," =~ ,\ "$gdal_package"[\ ,] ]] || fail "Depends lacks $gdal_package: $depends"
[ "$(dpkg-deb -f "$deb" Package)" = vlmgdal ] || fail "package name is not vlmgdal"
[ -n "$(dpkg-deb -f "$deb" Maintainer)" ] || fail "no maintainer"
[ -n "$(dpkg-deb -f "$deb" Description)" ] || fail "no description"

dpkg-deb -c "$deb" | awk '{ print $NF }' > "$work/contents"
for path in "./usr/$libdir/vlmgdal/VlmGDAL.so" "./usr/$libdir/vlmgdal/VlmGDAL.inf" \
            ./usr/include/VlmGDAL.h ./usr/bin/vlmview \
            "./usr/$libdir/cmake/VlmGDAL/VlmGDALConfig.cmake" \
            "./usr/$libdir/cmake/VlmGDAL/VlmGDALConfigVersion.cmake"; do
  grep -qxF "$path" "$work/contents" || fail "the package lacks $path"
done

# Unpacked anywhere, the plug-in works and vlmview finds it beside itself.
dpkg-deb -x "$deb" "$work/root"
"$c_host" "$work/root/usr/$libdir/vlmgdal/VlmGDAL.so" "$testdata/byte.tif" || fail "c_host on the unpacked plug-in"
bash "$here/installed_vlmview.sh" "$work/root/usr/bin/vlmview" \
  "$work/root/usr/$libdir/vlmgdal/VlmGDAL.so" "$testdata" > "$work/vlmview.log" ||
  { cat "$work/vlmview.log"; fail "the unpacked vlmview"; }
[ $status -eq 0 ] && echo "deb_package: all checks passed"
exit $status
