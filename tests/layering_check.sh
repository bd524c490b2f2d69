#!/usr/bin/env bash
# Checks the layering of the library: which folder may include which, and
# that system and GDAL calls stay in the folders that own them.
set -u
shopt -s nullglob
cd "$(dirname "$0")/.."
status=0
fail() { echo "layering: $*"; status=1; }

# folder: the folders its sources may include from (besides include/ and itself)
declare -A allowed=(
  [platform]=""
  [bitmap]="platform"
  [raster]="platform bitmap"
  [proxy]="platform bitmap"
  [extract]="platform bitmap raster proxy cache"
  [cache]="platform bitmap raster proxy extract"
  [host]="platform bitmap raster proxy extract cache"
)
for folder in "${!allowed[@]}"; do
  for file in "$folder"/*.h "$folder"/*.cpp; do
    [ -e "$file" ] || continue
    while read -r inc; do
      dep=${inc%%/*}
      [ "$dep" = "$folder" ] && continue
      case " ${allowed[$folder]} " in *" $dep "*) ;; *) fail "$file includes $inc";; esac
    done < <(grep -oE '^#include "[a-z]+/[^"]+"' "$file" | sed -E 's/#include "(.*)"/\1/')
  done
done

# GDAL only where datasets are opened, read or started.
for file in platform/* bitmap/* proxy/* cache/*; do
  grep -qE '#include <(gdal|cpl_|ogr)' "$file" && fail "$file uses GDAL"
done

# Operating-system calls only in the platform layer.
pattern='\b(open|mmap|munmap|mkstemp|unlink|chdir|getcwd|dladdr|dlopen|posix_fallocate|pthread_[a-z_]+|setpriority|ftruncate)\s*\('
for file in bitmap/* raster/* proxy/* extract/* cache/* host/*; do
  grep -nE "$pattern" "$file" | grep -vE '^\s*[0-9]+:\s*//' | sed "s|^|$file:|" | while read -r line; do
    fail "system call outside platform/: $line"
  done
  grep -qE "$pattern" "$file" && status=1
done
# Win32 only in the platform layer, too.
for file in bitmap/* raster/* proxy/* extract/* cache/* host/*; do
  grep -qE '#include <(windows|winbase|fileapi|memoryapi|processthreadsapi)\.h>' "$file" &&
    fail "$file uses Win32"
  grep -nE '\b(CreateFileW|CreateFileMappingW|MapViewOfFile|GetTempFileNameW|SetCurrentDirectoryW|GetModuleHandleExW|CreateThread|EnterCriticalSection)\s*\(' "$file" |
    sed "s|^|$file:|" | while read -r line; do fail "Win32 call outside platform/: $line"; done
  grep -qE '\b(CreateFileW|CreateFileMappingW|MapViewOfFile|GetTempFileNameW|SetCurrentDirectoryW|GetModuleHandleExW|CreateThread|EnterCriticalSection)\s*\(' "$file" && status=1
done
exit $status
