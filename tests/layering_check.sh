#!/usr/bin/env bash
# Checks the layering of the library: which folder may include which, and
# that system and GDAL calls stay in the folders that own them. Prints every
# violation as file:line and fails exactly when it printed one.
set -u
shopt -s nullglob
cd "$(dirname "$0")/.."
violations=0
fail() {
  echo "layering: $*"
  violations=$((violations + 1))
}

# The lines of `file` matching the extended regular expression `pattern`, as
# "line:text", with comments taken out first: a comment that names a call is
# no call. Block comments are taken to start their lines with /* or *.
code_matches() {
  local file=$1 pattern=$2
  sed -E 's#//.*$##; s#^[[:space:]]*(/\*|\*).*$##' "$file" | grep -nE "$pattern"
}

# The layers, lowest first: a folder may include from the folders before it.
# raster/ and proxy/ both sit on bitmap/ and know nothing of each other.
declare -A allowed=(
  [platform]=""
  [bitmap]="platform"
  [raster]="platform bitmap"
  [proxy]="platform bitmap"
  [extract]="platform bitmap raster proxy"
  [cache]="platform bitmap raster proxy extract"
  [host]="platform bitmap raster proxy extract cache"
)
for folder in platform bitmap raster proxy extract cache host; do
  for file in "$folder"/*.h "$folder"/*.cpp; do
    while IFS=: read -r line text; do
      inc=$(sed -E 's/^#include "(.*)".*/\1/' <<<"$text")
      dep=${inc%%/*}
      [ "$dep" = "$folder" ] && continue
      case " ${allowed[$folder]} " in
        *" $dep "*) ;;
        *) fail "$file:$line: $folder/ includes $inc";;
      esac
    done < <(code_matches "$file" '^#include "[a-z]+/[^"]+"')
  done
done

# GDAL only where datasets are opened, read or started.
for file in platform/* bitmap/* proxy/* cache/*; do
  while IFS=: read -r line text; do
    fail "$file:$line: GDAL outside raster/, extract/, host/: $text"
  done < <(code_matches "$file" '#include <(gdal|cpl_|ogr)')
done

# Operating-system calls only in the platform layer.
posix='\b(open|mmap|munmap|mkstemp|unlink|chdir|getcwd|dladdr|dlopen|posix_fallocate|pthread_[a-z_]+|setpriority|ftruncate)\s*\('
win32='\b(CreateFileW|CreateFileMappingW|MapViewOfFile|GetTempFileNameW|SetCurrentDirectoryW|GetModuleHandleExW|CreateThread|EnterCriticalSection)\s*\('
for file in bitmap/* raster/* proxy/* extract/* cache/* host/*; do
  while IFS=: read -r line text; do
    fail "$file:$line: system call outside platform/: $text"
  done < <(code_matches "$file" "$posix")
  # Win32 only in the platform layer, too.
  while IFS=: read -r line text; do
    fail "$file:$line: Win32 outside platform/: $text"
  done < <(code_matches "$file" '#include <(windows|winbase|fileapi|memoryapi|processthreadsapi)\.h>')
  while IFS=: read -r line text; do
    fail "$file:$line: Win32 call outside platform/: $text"
  done < <(code_matches "$file" "$win32")
done

if [ "$violations" -gt 0 ]; then
  echo "layering: $violations violation(s)"
  exit 1
fi
echo "layering: every folder includes only the folders below it" \
  "(platform, bitmap, raster | proxy, extract, cache, host)"
exit 0
