#!/usr/bin/env bash
# Runs a Windows program under Wine (64-bit, quiet), making the Wine prefix
# first: a program run while Wine makes its prefix can fail or print Wine's messages.
#   WINEPREFIX=<folder> [WINEPATH=<DLL folders>] wine-run.sh program.exe [arguments...]
set -euo pipefail
: "${WINEPREFIX:?set WINEPREFIX to a Wine prefix of the build}"
export WINEPREFIX WINEDEBUG=${WINEDEBUG:--all}
wine=/usr/lib/wine/wine64
# Written once a program has run in the prefix: system.reg alone appears
# before Wine has finished making it.
ready=$WINEPREFIX/prefix-ready
if [ ! -f "$ready" ]; then
  mkdir -p "$(dirname "$WINEPREFIX")"
  # Several programs may start at once (parallel tests): one makes the prefix.
  (
    flock 8
    [ -f "$ready" ] && exit 0
    made_here=0
    [ -e "$WINEPREFIX" ] || made_here=1
    # Twice at most: on a new machine Wine's first prefix has been seen unable
    # to load kernel32.dll; the second one was sound.
    for attempt in 1 2; do
      # No Mono or Gecko: they would be looked for, and offered in a dialog.
      WINEDLLOVERRIDES="mscoree,mshtml=" "$wine" wineboot --init >/dev/null 2>&1 || true
      /usr/lib/wine/wineserver -w
      if [ "$("$wine" cmd /c echo ready 2>/dev/null | tr -d '\r')" = ready ]; then
        touch "$ready"
        exit 0
      fi
      /usr/lib/wine/wineserver -k 2>/dev/null || true
      # Only a prefix this script began is thrown away; another is updated.
      if [ "$made_here" = 1 ]; then rm -rf "$WINEPREFIX"; fi
      echo "wine-run: Wine could not run a program in $WINEPREFIX (attempt $attempt)" >&2
    done
    exit 1
  ) 8>"$WINEPREFIX.lock"
fi
exec "$wine" "$@"
