#!/usr/bin/env bash
# Runs a Windows program under Wine (64-bit, quiet), making the Wine prefix
# first: a program run while Wine makes its prefix can fail or print Wine's messages.
#   WINEPREFIX=<folder> [WINEPATH=<DLL folders>] wine-run.sh program.exe [arguments...]
set -euo pipefail
: "${WINEPREFIX:?set WINEPREFIX to a Wine prefix of the build}"
export WINEPREFIX WINEDEBUG=${WINEDEBUG:--all}
wine=/usr/lib/wine/wine64
if [ ! -f "$WINEPREFIX/system.reg" ]; then
  mkdir -p "$(dirname "$WINEPREFIX")"
  # Several programs may start at once (parallel tests): one makes the prefix.
  (
    flock 8
    if [ ! -f "$WINEPREFIX/system.reg" ]; then
      "$wine" wineboot --init >/dev/null 2>&1 || true
      /usr/lib/wine/wineserver -w
    fi
  ) 8>"$WINEPREFIX.lock"
fi
exec "$wine" "$@"
