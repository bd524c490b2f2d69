#!/usr/bin/env bash
# Makes the Windows package from build-win/ (scripts/windows/build.sh first):
# build-win/VlmGDAL-<version>-win64.zip holding one folder with VlmGDAL.dll,
# GDAL's DLL and data, PROJ's data, the example filter file, the header,
# vlmview.exe and a README. Prints the zip's path.
set -euo pipefail
cd "$(dirname "$0")/../.."
dir="${VLM_WIN_BUILD_DIR:-build-win}"
prefix="${VLM_WIN_DEPS:-}"
[ -n "$prefix" ] || prefix=$(bash scripts/windows/deps.sh --no-build)
version=$(sed -n -E 's/^project\(VlmGDAL VERSION ([0-9.]+).*/\1/p' CMakeLists.txt)
name="VlmGDAL-$version-win64"
stage="$dir/package/$name"
rm -rf "$dir/package"
mkdir -p "$stage/include" "$stage/share"
cp "$dir/VlmGDAL.dll" "$dir/vlmview.exe" "$prefix/bin/libgdal-32.dll" "$stage/"
cp "$dir/packaging/VlmGDAL.inf" "$stage/"
cp include/VlmGDAL.h "$stage/include/"
cp -r "$prefix/share/gdal" "$prefix/share/proj" "$stage/share/"
# Debug information stays in the build; the package carries the code only.
x86_64-w64-mingw32-strip --strip-debug "$stage/VlmGDAL.dll" "$stage/vlmview.exe" "$stage/libgdal-32.dll"
sed "s/@VERSION@/$version/" packaging/README.windows.txt | sed 's/$/\r/' > "$stage/README.txt"
rm -f "$dir/$name.zip"
(cd "$dir/package" && zip -qr -X "../$name.zip" "$name")
echo "$dir/$name.zip"
